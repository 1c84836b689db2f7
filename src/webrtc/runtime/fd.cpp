/*
 * Closes the held descriptor, if any, and marks the holder empty so that repeated resets do
 * nothing.
 */
#include "webrtc/runtime/fd.hpp"

#include <unistd.h>

namespace zelko::webrtc::runtime {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zelko::webrtc::runtime

// Remote session descriptions: the SDP reader, what the stack reads of a
// description and the ICE credentials. A text that parses writes back to one
// that parses the same; nothing may crash or exceed the reader's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stack/remote_description.hpp"
#include "stack/sdp.hpp"
#include "stack/session_description.hpp"

using namespace zelko::stack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = sdp::parse(text)) {
    if (parsed->media.size() > sdp::kMaxMediaSections) std::abort();
    auto again = sdp::parse(sdp::write(*parsed));
    if (!again || sdp::write(*again) != sdp::write(*parsed)) std::abort();
  }
  if (auto remote = read_remote_description(text)) {
    for (const auto& m : remote->media) {
      if (m.ssrcs.size() > 16) std::abort();
    }
  }
  (void)extract_ice_credentials(text);
  return 0;
}

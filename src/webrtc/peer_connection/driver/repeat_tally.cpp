/*
 * Sums occurrences until a line is due; handing the sum out zeroes it, and only note moves the
 * start of the period.
 */
#include "webrtc/peer_connection/driver/repeat_tally.hpp"

#include <utility>

namespace zelko::webrtc::peer_connection {

std::optional<std::uint64_t> RepeatTally::note(wire::Instant now, std::uint64_t occurrences) {
  untold_ += occurrences;
  if (last_line_ && now < *last_line_ + period_) return std::nullopt;
  last_line_ = now;
  return std::exchange(untold_, 0);
}

std::uint64_t RepeatTally::take_untold() { return std::exchange(untold_, 0); }

}  // namespace zelko::webrtc::peer_connection

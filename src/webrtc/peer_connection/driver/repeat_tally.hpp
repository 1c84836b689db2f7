#pragma once
// Counts a failure that a peer or the network can repeat for every packet
// (a full track queue, media refused while the transport is down) so that it
// is logged at most once a period, with how many times it happened since the
// last line. Sans-I/O: time is handed in.
#include <cstdint>
#include <optional>

#include "wire/instant.hpp"

namespace zelko::webrtc::peer_connection {

class RepeatTally {
 public:
  explicit RepeatTally(wire::Duration period = std::chrono::seconds(1)) : period_(period) {}

  // One more occurrence (or several) at now. When a line is due (the first occurrence, then
  // once a period has passed since the last line) gives the count it stands
  // for, this one included.
  std::optional<std::uint64_t> note(wire::Instant now, std::uint64_t occurrences = 1);
  // The occurrences no line has told yet; they count as told afterwards.
  std::uint64_t take_untold();

 private:
  wire::Duration period_;
  std::optional<wire::Instant> last_line_;
  std::uint64_t untold_ = 0;
};

}  // namespace zelko::webrtc::peer_connection

#pragma once
// The Driver's wait rule: a deadline already due is served at once, but at
// most once per millisecond in a row, so a timer that keeps reporting "due"
// cannot spin the loop; with nothing scheduled the loop sleeps a day.
#include <chrono>
#include <optional>

#include "wire/instant.hpp"

namespace zelko::webrtc::peer_connection {

inline constexpr std::chrono::seconds kIdleWait{86'400};
inline constexpr std::chrono::milliseconds kImmediateSpacing{1};

class TimeoutPacer {
 public:
  struct Decision {
    bool run_now = false;    // run the timeouts without waiting
    wire::Duration sleep{};  // else wait this long (timer branch)
    bool operator==(const Decision&) const = default;
  };

  // deadline: the earliest deadline of the stack, the gatherer and the TURN
  // clients, none when nobody has one.
  Decision decide(std::optional<wire::Instant> deadline, wire::Instant now);

  // Forgets the last immediate run (after every (re)start of the loop).
  void reset() { last_immediate_.reset(); }

 private:
  std::optional<wire::Instant> last_immediate_;
};

}  // namespace zelko::webrtc::peer_connection

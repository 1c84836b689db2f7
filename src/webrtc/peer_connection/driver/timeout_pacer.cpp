/*
 * Turns the earliest deadline into run now or sleep, remembering the last immediate run.
 */
#include "webrtc/peer_connection/driver/timeout_pacer.hpp"

namespace zelko::webrtc::peer_connection {

TimeoutPacer::Decision TimeoutPacer::decide(std::optional<wire::Instant> deadline, wire::Instant now) {
  if (!deadline) {
    last_immediate_.reset();
    return {false, kIdleWait};
  }
  if (*deadline > now) {
    last_immediate_.reset();
    return {false, *deadline - now};
  }
  if (last_immediate_) {
    const auto passed = wire::elapsed_since(now, *last_immediate_);
    if (passed < kImmediateSpacing) {
      // Cleared so that the pass after this short sleep runs at once: 0.4 ms after a run sleeps
      // 0.6 ms.
      last_immediate_.reset();
      return {false, kImmediateSpacing - passed};
    }
  }
  last_immediate_ = now;
  return {true, wire::Duration::zero()};
}

}  // namespace zelko::webrtc::peer_connection

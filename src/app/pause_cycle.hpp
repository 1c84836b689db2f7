#pragma once
// The talk/pause rehearsal: talk for a while, mute for a while, and again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelko::zelko_call {

struct PauseCycle {
  std::uint64_t talk_ms = 0;
  std::uint64_t pause_ms = 0;
  friend bool operator==(const PauseCycle&, const PauseCycle&) = default;
};

// "TALK_MS:PAUSE_MS", blanks around each number and a leading "+" allowed;
// anything else gives no cycle.
std::optional<PauseCycle> parse_pause_cycle(std::string_view text);

// Starts talking; step() says when to mute (true) or unmute (false).
class PauseClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  PauseClock(PauseCycle cycle, Instant start) : cycle_(cycle), phase_start_(start) {}

  std::optional<bool> step(Instant now);
  bool paused() const { return paused_; }

 private:
  PauseCycle cycle_;
  Instant phase_start_;
  bool paused_ = false;
};

}  // namespace zelko::zelko_call

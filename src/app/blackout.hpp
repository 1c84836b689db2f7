#pragma once
// Freezing a WebSocket session during the blackout windows of a network
// impairment: while a window holds the present nothing is read, written or
// pinged; the session is served again 20 ms after the last such window ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/deadline.hpp"

namespace zelko::zelko_call {

struct BlackoutWindow {
  std::uint32_t start_s;
  std::uint32_t length_s;
};

struct Blackouts {
  SteadyClock::time_point installed;
  std::vector<BlackoutWindow> windows;
};

// Time from now until the end of the window that holds now and ends last; zero when none holds it.
SteadyClock::duration blackout_remaining(const Blackouts& b, SteadyClock::time_point now);

// The session's freeze hook with a fresh frozen flag: logs WARN "websocket
// frozen: blackout (ZELKO_NET_IMPAIR ws=1)" once per freeze and INFO
// "websocket thawed: blackout over" after it.
std::function<std::optional<SteadyClock::duration>()> with_blackout(Blackouts blackouts);

}  // namespace zelko::zelko_call

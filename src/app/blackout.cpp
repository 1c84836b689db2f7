/*
 * Works out whether a moment falls in a blackout window and how long a session must stay frozen
 * for it. The hook reads the clock once per call, tests the windows and returns a wait, or nothing
 * when the session may go on. Its log lines mark just the changes between the two states.
 */
#include "app/blackout.hpp"

#include <memory>

#include "base/log.hpp"

namespace zelko::zelko_call {
namespace {

std::uint64_t elapsed_ms(const Blackouts& b, SteadyClock::time_point now) {
  // Without this a moment before installed would turn into a huge unsigned count.
  if (now < b.installed) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - b.installed).count());
}

// Half-open: start 5 and length 3 hold 5000 ms to 7999 ms. Widening to 64 bits comes before the
// multiplication, which could overflow 32 bits.
bool holds(const BlackoutWindow& w, std::uint64_t ms) {
  const std::uint64_t start = std::uint64_t{w.start_s} * 1000;
  return start <= ms && ms < start + std::uint64_t{w.length_s} * 1000;
}

}  // namespace

SteadyClock::duration blackout_remaining(const Blackouts& b, SteadyClock::time_point now) {
  const auto ms = elapsed_ms(b, now);
  SteadyClock::duration best{0};
  for (const auto& w : b.windows) {
    if (!holds(w, ms)) continue;
    const auto end = b.installed + std::chrono::seconds(std::uint64_t{w.start_s} + w.length_s);
    if (end - now > best) best = end - now;
  }
  return best;
}

std::function<std::optional<SteadyClock::duration>()> with_blackout(Blackouts blackouts) {
  // Shared, so that copies of the returned function agree on the state.
  auto frozen = std::make_shared<bool>(false);
  return [b = std::move(blackouts), frozen]() -> std::optional<SteadyClock::duration> {
    const auto now = SteadyClock::now();
    const auto ms = elapsed_ms(b, now);
    for (const auto& w : b.windows) {
      if (!holds(w, ms)) continue;
      if (!*frozen) {
        ZLOG_WARN("zelko_call", "websocket frozen: blackout (ZELKO_NET_IMPAIR ws=1)");
        *frozen = true;
      }
      return blackout_remaining(b, now) + std::chrono::milliseconds(20);
    }
    if (*frozen) {
      ZLOG_INFO("zelko_call", "websocket thawed: blackout over");
      *frozen = false;
    }
    return std::nullopt;
  };
}

}  // namespace zelko::zelko_call

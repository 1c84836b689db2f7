/*
 * Works in the clock's raw ticks and tests each sum or product before making it, because signed
 * overflow is undefined. The seconds form converts to ticks and leaves the rest to
 * deadline_after().
 */
#include "base/deadline.hpp"

#include <limits>

namespace zelko {

SteadyClock::time_point deadline_after(SteadyClock::time_point now, SteadyClock::duration d) {
  using rep = SteadyClock::duration::rep;
  const rep base = now.time_since_epoch().count();
  const rep add = d.count();
  if (add < 0 || add > std::numeric_limits<rep>::max() - base) {
    const rep far = std::chrono::duration_cast<SteadyClock::duration>(kFarFuture).count();
    // Near the clock's end even the far future does not fit, so the result is its last instant.
    if (far > std::numeric_limits<rep>::max() - base) return SteadyClock::time_point::max();
    return now + SteadyClock::duration(far);
  }
  return now + d;
}

SteadyClock::time_point deadline_after_seconds(SteadyClock::time_point now, std::uint64_t seconds) {
  using rep = SteadyClock::duration::rep;
  constexpr auto per_second =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)).count();
  // Too many seconds to express in ticks: -1 selects the far-future branch.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<rep>::max() / per_second))
    return deadline_after(now, SteadyClock::duration(-1));
  return deadline_after(now, SteadyClock::duration(static_cast<rep>(seconds) * per_second));
}

}  // namespace zelko

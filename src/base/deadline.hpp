#pragma once
// Deadlines that never overflow: a wait longer than the clock can hold
// becomes about 30 years.
#include <chrono>
#include <cstdint>

namespace zelko {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kFarFuture{30ull * 365 * 24 * 3600};

// now + d, or now + 30 years when that does not fit the clock (or d is negative).
SteadyClock::time_point deadline_after(SteadyClock::time_point now, SteadyClock::duration d);
SteadyClock::time_point deadline_after_seconds(SteadyClock::time_point now, std::uint64_t seconds);

}  // namespace zelko

#pragma once
// Time as the sans-I/O objects see it: an instant handed in by the caller.
#include <chrono>

namespace zelko::wire {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// a - b, or zero when b is later: an instant before a stored one counts as no time.
inline Duration elapsed_since(Instant a, Instant b) { return a > b ? a - b : Duration::zero(); }

}  // namespace zelko::wire

#include "audio/pipeline_stats.hpp"

#include <algorithm>

namespace zelko::audio {

void PlayoutBacklog::record(std::uint64_t samples, Clock::time_point now) {
  start_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now - base_).count(),
                  std::memory_order_relaxed);
  count_.store(samples, std::memory_order_relaxed);
}

double PlayoutBacklog::read(std::uint32_t rate, Clock::time_point now) const {
  const std::uint64_t count = count_.load(std::memory_order_relaxed);
  if (count == 0) return 0.0;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - base_).count();
  const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now_ns - start_ns_.load())) / 1e9;
  const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
  const double c = static_cast<double>(count);
  return c * std::clamp(1.0 - elapsed * r / c, 0.0, 1.0);
}

}  // namespace zelko::audio

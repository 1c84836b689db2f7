/*
 * Publishes the size and start time of the last playback buffer as one consistent pair, and
 * estimates from it how much is still unplayed.
 */
#include "audio/pipeline_stats.hpp"

#include <algorithm>

namespace zelko::audio {

void PlayoutBacklog::record(std::uint64_t samples, Clock::time_point now) {
  // A reader that sees either value (released after the odd count) also sees
  // the odd count or a later one, and tries again.
  const std::uint64_t seq = sequence_.load(std::memory_order_relaxed);
  sequence_.store(seq + 1, std::memory_order_relaxed);
  start_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now - base_).count(),
                  std::memory_order_release);
  count_.store(samples, std::memory_order_release);
  sequence_.store(seq + 2, std::memory_order_release);
}

double PlayoutBacklog::read(std::uint32_t rate, Clock::time_point now) const {
  std::uint64_t count = 0;
  std::int64_t start_ns = 0;
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    count = count_.load(std::memory_order_acquire);
    start_ns = start_ns_.load(std::memory_order_acquire);
    // An odd count means a record was under way, a changed one that a record came in between;
    // either way the pair may be mixed and is read again.
    if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) break;
  }
  if (count == 0) return 0.0;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - base_).count();
  const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now_ns - start_ns)) / 1e9;
  const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
  const double c = static_cast<double>(count);
  // With 480 samples at 48000 Hz, 4 ms after the start 1 - 0.4 leaves 288; from 10 ms on the
  // result stays 0.
  return c * std::clamp(1.0 - elapsed * r / c, 0.0, 1.0);
}

}  // namespace zelko::audio

/*
 * Works out the lost share from the difference between the oldest and newest kept reports, or from
 * the newest report's own fraction when that difference is unusable.
 */
#include "voice/supervision/loss_readings.hpp"

#include <algorithm>

namespace zelko::voice::engine {

LossReading loss_reading(const LossSnapshot& s) {
  const std::uint64_t n = s.reports;
  if (n == 0) return std::nullopt;
  float reading = static_cast<float>(s.fraction) / 256.0f;
  if (n >= 2) {
    const std::uint64_t newest = s.ring[(n - 1) % 4];
    // After 6 reports the newest is in slot 1 and the oldest in slot 2.
    const std::uint64_t oldest = s.ring[n >= 4 ? (n - 4) % 4 : 0];
    // Unsigned subtraction stays right when the sequence number wraps past 2^32.
    const std::uint32_t expected = static_cast<std::uint32_t>(newest) - static_cast<std::uint32_t>(oldest);
    // A jump over 2^20 is a restarted stream, not a million lost packets.
    if (expected != 0 && expected <= 1'048'576) {
      const auto lost_of = [](std::uint64_t e) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(e >> 32));
      };
      const std::int64_t lost = std::max<std::int64_t>(std::int64_t{lost_of(newest)} - lost_of(oldest), 0);
      reading = std::min(static_cast<float>(lost) / static_cast<float>(expected), 1.0f);
    }
  }
  return reading;
}

}  // namespace zelko::voice::engine

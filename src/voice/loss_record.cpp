/*
 * Keeps the newest four reception reports in a small lock-free ring and works out a loss share
 * from them. The writer stores a report first and raises the count last; the reader starts from
 * the count and picks its slots by it.
 */
#include "voice/loss_record.hpp"

#include <algorithm>

namespace zelko::voice::engine {

void LossRecord::record(std::uint32_t highest_seq, std::int32_t lost, std::uint8_t fraction) {
  const std::uint64_t n = reports_.load(std::memory_order_relaxed);
  const std::uint64_t word =
      std::uint64_t{highest_seq} | (std::uint64_t{static_cast<std::uint32_t>(lost)} << 32);
  ring_[n % 4].store(word, std::memory_order_relaxed);
  fraction_.store(fraction, std::memory_order_relaxed);
  // Release order publishes the word and the fraction stored above: a reader that sees the new
  // count also sees them.
  reports_.store(n + 1, std::memory_order_release);
}

LossRecord::Report LossRecord::entry(std::size_t index) const {
  const std::uint64_t word = ring_[index % 4].load(std::memory_order_relaxed);
  return {static_cast<std::uint32_t>(word),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32))};
}

LossReading loss_reading(const LossRecord& record) {
  const std::uint64_t n = record.reports();
  if (n == 0) return std::nullopt;
  float reading = static_cast<float>(record.fraction()) / 256.0f;
  if (n >= 2) {
    const LossRecord::Report newest = record.entry((n - 1) % 4);
    // With 6 reports the newest is in slot 1 and the oldest kept in slot 2; with 3 they are in
    // slots 2 and 0.
    const LossRecord::Report oldest = record.entry(n >= 4 ? (n - 4) % 4 : 0);
    // Unsigned subtraction stays right when the sequence number wraps.
    const std::uint32_t expected = newest.highest_seq - oldest.highest_seq;
    // A jump over 2^20 is a restarted stream, not a million lost packets.
    if (expected != 0 && expected <= 1'048'576) {
      // The cumulative count can fall, for instance when duplicates arrive, and is then read as no
      // loss.
      const std::int64_t lost = std::max<std::int64_t>(std::int64_t{newest.lost} - oldest.lost, 0);
      reading = std::min(static_cast<float>(lost) / static_cast<float>(expected), 1.0f);
    }
  }
  return reading;
}

}  // namespace zelko::voice::engine

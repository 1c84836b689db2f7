#pragma once
// What a friend's reception reports say about our audio. The friend's loss tap keeps the
// last four report blocks; the engine copies them once a second into a LossSnapshot.
#include <array>
#include <cstdint>
#include <optional>

namespace zelko::voice::engine {

// The share of our packets a friend lost, 0..1; absent before its first report.
using LossReading = std::optional<float>;

struct LossSnapshot {
  // One word per report block: extended highest sequence number received in the low 32 bits,
  // the cumulative lost count (signed) in the high 32 bits.
  std::array<std::uint64_t, 4> ring{};
  std::uint64_t reports = 0;   // the newest block is at ring[(reports - 1) mod 4]
  std::uint32_t fraction = 0;  // the newest block's fraction lost, in 256ths

  static std::uint64_t entry(std::uint32_t highest_seq, std::int32_t lost) {
    return std::uint64_t{highest_seq} | (std::uint64_t{static_cast<std::uint32_t>(lost)} << 32);
  }
  // Appends one block, as the tap does.
  void record(std::uint32_t highest_seq, std::int32_t lost, std::uint8_t fraction_lost) {
    ring[reports % 4] = entry(highest_seq, lost);
    fraction = fraction_lost;
    ++reports;
  }
};

// The loss over the last (up to three) report intervals, or the newest report's fraction.
LossReading loss_reading(const LossSnapshot& snapshot);

}  // namespace zelko::voice::engine

#pragma once
// What a friend's reception reports say about our audio: the friend's loss tap writes the
// record on a runtime worker, the engine reads it once a second without a lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace zelko::voice::engine {

// The share of our packets a friend lost, 0..1; absent before its first report.
using LossReading = std::optional<float>;

class LossRecord {
 public:
  struct Report {
    std::uint32_t highest_seq = 0;  // extended highest sequence number received
    std::int32_t lost = 0;          // cumulative packets lost
  };

  // One reception-report block about our stream (the loss tap's side).
  void record(std::uint32_t highest_seq, std::int32_t lost, std::uint8_t fraction);

  std::uint64_t reports() const { return reports_.load(std::memory_order_acquire); }
  std::uint32_t fraction() const { return fraction_.load(std::memory_order_relaxed); }
  Report entry(std::size_t index) const;

 private:
  // Each report is one word (sequence low, lost high) so a reader never sees half of one.
  std::array<std::atomic<std::uint64_t>, 4> ring_{};
  std::atomic<std::uint64_t> reports_{0};
  std::atomic<std::uint32_t> fraction_{0};
};

// The loss over the last (up to three) report intervals, or the newest report's fraction.
LossReading loss_reading(const LossRecord& record);

}  // namespace zelko::voice::engine

#pragma once
// Arrival times in µs by unwrapped transport-wide sequence number, in one
// power-of-two ring; a negative time means "not received". Holds at most 32768
// numbers, grows by doubling and shrinks when under a quarter full (never below 128).
#include <cstdint>
#include <vector>

namespace zelko::interceptor::twcc {

class ArrivalTimeMap {
 public:
  static constexpr std::int64_t kMaxHeld = 32768;
  static constexpr std::int64_t kNotReceived = -1;

  void add(std::int64_t seq, std::int64_t arrival_us);
  // Drops entries from the front below `seq` whose time is `limit` or older.
  void remove_old(std::int64_t seq, std::int64_t limit_us);

  std::int64_t begin() const { return begin_; }
  std::int64_t end() const { return end_; }
  std::size_t capacity() const { return ring_.size(); }
  bool has_received(std::int64_t seq) const { return seq >= begin_ && seq < end_ && at(seq) >= 0; }
  std::int64_t at(std::int64_t seq) const { return ring_[slot(seq)]; }

 private:
  std::size_t slot(std::int64_t seq) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(seq) & (ring_.size() - 1));
  }
  void adjust_to_size(std::int64_t n);
  void reallocate(std::size_t capacity);

  std::vector<std::int64_t> ring_;
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
};

}  // namespace zelko::interceptor::twcc

#pragma once
// One bit per sequence number of a remote stream over a window of `size`
// numbers, and the point up to which everything is settled.
#include <cstdint>
#include <optional>
#include <vector>

namespace zelko::interceptor::nack {

// b is newer than a: the 16-bit difference is not zero and below 32768.
inline bool is_newer(std::uint16_t b, std::uint16_t a) {
  const auto d = static_cast<std::uint16_t>(b - a);
  return d != 0 && d < 0x8000;
}

class ReceiveLog {
 public:
  // Nothing for a size that is not a power of two multiple of 64 (64 .. 32768).
  static std::optional<ReceiveLog> create(std::uint16_t size);

  void add(std::uint16_t seq);
  // The numbers after the settled point, up to the newest minus `held_back`, not received.
  std::vector<std::uint16_t> missing(std::uint16_t held_back) const;

  std::uint16_t newest() const { return newest_; }
  std::uint16_t last_in_order() const { return last_in_order_; }

 private:
  explicit ReceiveLog(std::uint16_t size)
      : bitmap_(size / 64), size_(size), mask_(static_cast<std::uint16_t>(size - 1)) {}
  bool bit(std::uint16_t s) const {
    const unsigned i = s & mask_;
    return (bitmap_[i / 64] >> (i % 64)) & 1;
  }
  void set(std::uint16_t s) {
    const unsigned i = s & mask_;
    bitmap_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  void clear(std::uint16_t s) {
    const unsigned i = s & mask_;
    bitmap_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }

  std::vector<std::uint64_t> bitmap_;
  std::uint16_t size_;
  std::uint16_t mask_;
  std::uint16_t newest_ = 0;
  std::uint16_t last_in_order_ = 0;
  bool started_ = false;
};

}  // namespace zelko::interceptor::nack

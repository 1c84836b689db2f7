/*
 * Stores times in a ring indexed by the low bits of the sequence number, so only begin_ and end_
 * say which slots count. add widens or moves that range, remove_old shortens it from the front,
 * and both resize through adjust_to_size.
 */
#include "interceptor/twcc/arrival_time_map.hpp"

#include <algorithm>

namespace zelko::interceptor::twcc {
namespace {

constexpr std::int64_t kMinCapacity = 128;

}  // namespace

void ArrivalTimeMap::add(std::int64_t x, std::int64_t a) {
  if (ring_.empty()) {
    reallocate(kMinCapacity);
    begin_ = x;
    end_ = x + 1;
  } else if (x >= begin_ && x < end_) {
  } else if (x < begin_) {
    const std::int64_t size = end_ - x;
    if (size > kMaxHeld) return;
    // Resize before begin_ moves, because reallocate copies the old range.
    adjust_to_size(size);
    // Slots outside the range can hold stale times, so the gap is cleared before begin_ takes it
    // in.
    for (std::int64_t i = x + 1; i < begin_; ++i) ring_[slot(i)] = kNotReceived;
    begin_ = x;
  } else if (x + 1 >= end_ + kMaxHeld) {
    begin_ = x;
    end_ = x + 1;
  } else {
    begin_ = std::max(begin_, x + 1 - kMaxHeld);
    adjust_to_size(x + 1 - begin_);
    for (std::int64_t i = end_; i < x; ++i) ring_[slot(i)] = kNotReceived;
    end_ = x + 1;
  }
  ring_[slot(x)] = a;
}

void ArrivalTimeMap::remove_old(std::int64_t x, std::int64_t limit) {
  if (ring_.empty()) return;
  const std::int64_t stop = std::min(x, end_);
  while (begin_ < stop && at(begin_) <= limit) ++begin_;
  adjust_to_size(end_ - begin_);
}

void ArrivalTimeMap::adjust_to_size(std::int64_t n) {
  auto cap = static_cast<std::int64_t>(ring_.size());
  if (n > cap) {
    while (cap < n) cap *= 2;
    reallocate(static_cast<std::size_t>(cap));
  }
  // With 1024 slots and n = 200, 1024 > 800 starts the shrink and halving stops at 256.
  if (cap > std::max(kMinCapacity, 4 * n)) {
    while (cap >= 2 * std::max(kMinCapacity, n)) cap /= 2;
    reallocate(static_cast<std::size_t>(cap));
  }
}

void ArrivalTimeMap::reallocate(std::size_t capacity) {
  if (capacity == ring_.size()) return;
  std::vector<std::int64_t> next(capacity, kNotReceived);
  const auto mask = static_cast<std::uint64_t>(capacity - 1);
  if (!ring_.empty())
    for (std::int64_t s = begin_; s < end_; ++s) next[static_cast<std::uint64_t>(s) & mask] = at(s);
  ring_ = std::move(next);
}

}  // namespace zelko::interceptor::twcc

#pragma once
// First in, first out, in one ring that doubles when full: once it has grown
// to its load no push or pop allocates (a std::deque allocates and frees a
// block every few elements). A popped slot keeps only a moved-from value, and
// a ring that a burst made large is given back once it is empty again.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zelko {

template <class T>
class RingQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push_back(T&& value) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) & (ring_.size() - 1)] = std::move(value);
    ++size_;
  }

  std::optional<T> pop_front() {
    if (size_ == 0) return std::nullopt;
    std::optional<T> value(std::move(ring_[head_]));
    head_ = (head_ + 1) & (ring_.size() - 1);
    if (--size_ == 0 && ring_.size() > kKept) {
      ring_ = std::vector<T>();
      head_ = 0;
    }
    return value;
  }

  void clear() {
    while (pop_front()) {
    }
  }

 private:
  // The ring's size is a power of two, so a position wraps with a mask.
  static constexpr std::size_t kFirst = 8;
  static constexpr std::size_t kKept = 256;  // slots kept across an empty queue

  void grow() {
    std::vector<T> bigger(ring_.empty() ? kFirst : 2 * ring_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zelko

/*
 * The producer alone stores write_ and the consumer alone stores read_; each loads the other's
 * index with acquire, which pairs with the release store made after the slots were touched. This
 * holds only while one thread at a time pushes and one pops. The two ends share ownership of one
 * RingCore and forward to it, and the number of owners tells an end whether its peer still exists.
 */
#pragma once
// Lock-free single-producer single-consumer ring of fixed capacity. make_ring
// returns the two ends; each end may be moved to its own thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace zelko {

template <class T>
class RingCore {
 public:
  // One slot more than asked for stays empty, so equal indices can only mean an empty ring.
  // Capacity 4 gives 5 slots: with read_ at 0, write_ stops at 4.
  explicit RingCore(std::size_t capacity) : slots_(capacity + 1) {}
  std::size_t capacity() const { return slots_.size() - 1; }

  // A snapshot: the producer may see too many items and the consumer too few, as the other side
  // moves on. Wrapped example with 5 slots: write 1, read 4 gives 1 + 5 - 4 = 2.
  std::size_t size() const {
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t r = read_.load(std::memory_order_acquire);
    return w >= r ? w - r : w + slots_.size() - r;
  }

  bool push(const T& v) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t next = advance(w);
    // The acquire makes sure the consumer has finished copying out of a slot before it is written
    // again.
    if (next == read_.load(std::memory_order_acquire)) return false;
    slots_[w] = v;
    // Stored after the slot is filled; the other way round, the consumer could read a slot not yet
    // written.
    write_.store(next, std::memory_order_release);
    return true;
  }

  bool pop(T& out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return false;
    // Copied, not moved: the slot keeps its old value until a later push overwrites it.
    out = slots_[r];
    read_.store(advance(r), std::memory_order_release);
    return true;
  }

  // As many of items as fit; returns how many were written.
  std::size_t push_slice(std::span<const T> items) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = slots_.size();
    const std::size_t used = w >= r ? w - r : w + n - r;
    // With 5 slots and 3 used, at most 1 more item fits; the caller keeps the rest.
    const std::size_t count = std::min(items.size(), n - 1 - used);
    std::size_t pos = w;
    for (std::size_t i = 0; i < count; ++i) {
      slots_[pos] = items[i];
      pos = advance(pos);
    }
    // One store publishes the whole batch, so the consumer sees all of it or nothing.
    write_.store(pos, std::memory_order_release);
    return count;
  }

  // Up to out.size() items; returns how many were read.
  std::size_t pop_slice(std::span<T> out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = slots_.size();
    const std::size_t avail = w >= r ? w - r : w + n - r;
    const std::size_t count = std::min(out.size(), avail);
    std::size_t pos = r;
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = slots_[pos];
      pos = advance(pos);
    }
    // The slots go back to the producer together, after the last copy.
    read_.store(pos, std::memory_order_release);
    return count;
  }

 private:
  std::size_t advance(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  std::vector<T> slots_;
  // Each index has its own 64-byte block, so that stores by one side do not keep invalidating the
  // cache line the other side writes.
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

// A default-constructed or moved-from end has no core: only the bool test and peer_alive(), which
// then gives false, may be called on it.
template <class T>
class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<RingCore<T>> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }
  bool push(const T& v) { return core_->push(v); }
  std::size_t push_slice(std::span<const T> items) { return core_->push_slice(items); }
  std::size_t size() const { return core_->size(); }
  std::size_t capacity() const { return core_->capacity(); }
  // Between two pushes of the producer this can only grow, so room it has seen stays available.
  std::size_t free() const { return capacity() - size(); }
  // False once the consumer end has been dropped.
  bool peer_alive() const { return core_.use_count() > 1; }

 private:
  std::shared_ptr<RingCore<T>> core_;
};

template <class T>
class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<RingCore<T>> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }
  bool pop(T& out) { return core_->pop(out); }
  std::size_t pop_slice(std::span<T> out) { return core_->pop_slice(out); }
  std::size_t size() const { return core_->size(); }
  std::size_t capacity() const { return core_->capacity(); }
  // False once the producer end has been dropped.
  bool peer_alive() const { return core_.use_count() > 1; }

 private:
  std::shared_ptr<RingCore<T>> core_;
};

template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity) {
  // This local owner is gone once the function returns, leaving the two ends as the only owners;
  // peer_alive() counts on that, and a copied end would pass for a living peer.
  auto core = std::make_shared<RingCore<T>>(capacity);
  return {RingProducer<T>(core), RingConsumer<T>(core)};
}

}  // namespace zelko

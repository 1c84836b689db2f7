#pragma once
// An asynchronous lock over one value: waiting for it never blocks a thread,
// waiters are queued and released one at a time in order, and a wait
// abandoned by cancellation withdraws itself.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/wait_node.hpp"

namespace zelko {

namespace detail {
struct LockQueue {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<WaitNode>> waiters;

  bool try_acquire();
  void release();  // hands the lock to the first live waiter, or frees it
  boost::asio::awaitable<void> acquire();
};
}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->queue_->release();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  explicit AsyncMutex(T value = T{}) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await queue_->acquire();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!queue_->try_acquire()) return std::nullopt;
    return Guard(this);
  }

 private:
  std::shared_ptr<detail::LockQueue> queue_ = std::make_shared<detail::LockQueue>();
  T value_;
};

}  // namespace zelko

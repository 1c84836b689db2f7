#pragma once
// The peer-connection layer's asynchronous lock, channel and wake-up event.
// All three are shared between threads; waiting never blocks a thread, and a
// wait abandoned by cancellation withdraws itself.
//
//   Mutex<State> m(State{});        auto guard = co_await m.lock();  guard->field = 1;
//   auto [tx, rx] = bounded<Cmd>(256);  co_await tx.send(cmd);  auto v = co_await rx.recv();
//   Notify wake;  auto l = wake.listen();  ...;  co_await l.wait();
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/notify.hpp"
#include "webrtc/runtime/wait_node.hpp"

namespace zelko::webrtc::runtime {

// ---------------------------------------------------------------- Notify

// A wake-up point without a value: notify() wakes every listener registered
// at that moment; a listener registered afterwards waits for the next one.
class Notify {
  struct Shared;

 public:
  // One registration. It fires at most once; dropping it withdraws it.
  class Listener {
   public:
    Listener() = default;  // absent: never fires
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    bool present() const { return node_ != nullptr; }
    bool fired() const { return node_ && node_->woken(); }
    // Completes once the event has fired (at once when it already has).
    boost::asio::awaitable<void> wait();

   private:
    friend class Notify;
    Listener(std::weak_ptr<Shared> shared, std::shared_ptr<detail::WaitNode> node, zelko::NotifyPtr bell)
        : shared_(std::move(shared)), node_(std::move(node)), bell_(std::move(bell)) {}
    void withdraw();
    std::weak_ptr<Shared> shared_;
    std::shared_ptr<detail::WaitNode> node_;
    zelko::NotifyPtr bell_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // Registers now; `doorbell`, when given, is rung as the listener fires (for a select).
  Listener listen(zelko::NotifyPtr doorbell = nullptr);
  // listen() and wait in one step.
  boost::asio::awaitable<void> notified();

 private:
  struct Entry {
    std::shared_ptr<detail::WaitNode> node;
    zelko::NotifyPtr bell;
  };
  struct Shared {
    std::mutex mutex;
    std::vector<Entry> waiters;
  };
  std::shared_ptr<Shared> shared();

  std::mutex init_mutex_;
  std::shared_ptr<Shared> shared_;  // made on first use
};

// ---------------------------------------------------------------- Mutex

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

// Guards one value; waiters are queued and released one at a time, in order.
template <class T>
class Mutex {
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
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Mutex* owner_;
  };

  explicit Mutex(T value = T{}) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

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

// ---------------------------------------------------------------- Channel

// `send` without a receiver: the value comes back.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Disconnected };
  Kind kind;
  T value;
  // "Full" or "Disconnected": the words the Driver's log lines name.
  std::string_view kind_name() const { return kind == Kind::Full ? "Full" : "Disconnected"; }
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::deque<std::shared_ptr<WaitNode>> recv_waiters;
  std::deque<std::shared_ptr<WaitNode>> send_waiters;

  bool closed() const { return senders == 0 || receivers == 0; }
  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  // Wakes the first waiter still parked; call with the lock released.
  static void wake_one(std::deque<std::shared_ptr<WaitNode>>& list, std::unique_lock<std::mutex>& lock) {
    while (!list.empty()) {
      auto node = std::move(list.front());
      list.pop_front();
      lock.unlock();
      bool took = node->wake();
      lock.lock();
      if (took) return;
    }
  }
  static void wake_all(std::deque<std::shared_ptr<WaitNode>>& list, std::unique_lock<std::mutex>& lock) {
    auto taken = std::move(list);
    list.clear();
    lock.unlock();
    for (auto& n : taken) n->wake();
    lock.lock();
  }
  void close_all(std::unique_lock<std::mutex>& lock) {
    wake_all(recv_waiters, lock);
    wake_all(send_waiters, lock);
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while a bounded queue is full; the value comes back once there is no receiver.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        std::unique_lock lock(state_->mutex);
        if (state_->closed()) co_return std::unexpected(SendError<T>{std::move(value)});
        if (!state_->full()) {
          state_->queue.push_back(std::move(value));
          state_->wake_one(state_->recv_waiters, lock);
          co_return std::expected<void, SendError<T>>{};
        }
        node = std::make_shared<detail::WaitNode>();
        state_->send_waiters.push_back(node);
      }
      co_await detail::WaitNode::async_park(node, pass_wake(), boost::asio::use_awaitable);
    }
  }

  // Never waits.
  std::expected<void, TrySendError<T>> try_send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed())
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Disconnected, std::move(value)});
    if (state_->full())
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    state_->queue.push_back(std::move(value));
    state_->wake_one(state_->recv_waiters, lock);
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed();
  }

 private:
  // A cancelled sender passes its wake-up on, so room is never lost.
  std::function<void()> pass_wake() {
    return [weak = std::weak_ptr(state_)] {
      if (auto s = weak.lock()) {
        std::unique_lock lock(s->mutex);
        if (!s->full()) s->wake_one(s->send_waiters, lock);
      }
    };
  }
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->close_all(lock);
    lock.unlock();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; nothing once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        std::unique_lock lock(state_->mutex);
        if (auto v = take(lock)) co_return v;
        if (state_->closed()) co_return std::nullopt;
        node = std::make_shared<detail::WaitNode>();
        state_->recv_waiters.push_back(node);
      }
      co_await detail::WaitNode::async_park(node, pass_wake(), boost::asio::use_awaitable);
    }
  }

  // A value, or nothing when the queue is empty (open or closed).
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed();
  }
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->wake_one(state_->send_waiters, lock);
    return v;
  }
  std::function<void()> pass_wake() {
    return [weak = std::weak_ptr(state_)] {
      if (auto s = weak.lock()) {
        std::unique_lock lock(s->mutex);
        if (!s->queue.empty()) s->wake_one(s->recv_waiters, lock);
      }
    };
  }
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->receivers == 0) {
      std::deque<T> dropped = std::move(state_->queue);  // nobody can take them any more
      state_->queue.clear();
      state_->close_all(lock);
      lock.unlock();
    } else {
      lock.unlock();
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// Debug text of a try-send refusal: "Full(value)" / "Disconnected(value)".
template <class T, class F>
std::string debug_text(const TrySendError<T>& e, F&& value_text) {
  return fmt::format("{}({})", e.kind_name(), value_text(e.value));
}

}  // namespace zelko::webrtc::runtime

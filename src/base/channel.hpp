#pragma once
// Many-producer, single-consumer channels for coroutines on any executor.
// Bounded (a capacity) or unbounded; senders may wait for room or try without
// waiting; the receiver sees "closed" once every sender is gone and the queue
// is drained; senders see the receiver's drop. Nothing buffered is discarded
// by a close, and readiness can be checked without taking a value, so a
// select over several channels never loses one. A wait may be cancelled, and
// a waiter whose context shuts down goes with it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/doorbell.hpp"

namespace zelko {

enum class TrySendError { Full, Disconnected };

// The refusal texts of a try-send.
constexpr std::string_view try_send_error_text(TrySendError e) {
  return e == TrySendError::Full ? "send failed because channel is full"
                                 : "send failed because receiver is gone";
}

// The refusal's name alone, "Full" or "Disconnected", as log lines tell it.
constexpr std::string_view try_send_error_name(TrySendError e) {
  return e == TrySendError::Full ? "Full" : "Disconnected";
}

enum class RecvState { Value, Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  DoorbellPtr receiver_bell = std::make_shared<Doorbell>();
  std::deque<DoorbellPtr> waiting_senders;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;  // disconnected: refuses every value as "receiver is gone"
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Puts the value in without waiting; on refusal the value is handed back.
  std::optional<std::pair<TrySendError, T>> try_send(T value) { return try_send_within(std::move(value), 0); }

  // As try_send, but also refused as full once `limit` values wait (0: no such
  // limit): the rest of the room stays for values that must not be crowded out.
  std::optional<std::pair<TrySendError, T>> try_send_within(T value, std::size_t limit) {
    if (!state_) return std::pair{TrySendError::Disconnected, std::move(value)};
    DoorbellPtr bell;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::pair{TrySendError::Disconnected, std::move(value)};
      if (state_->full() || (limit != 0 && state_->queue.size() >= limit))
        return std::pair{TrySendError::Full, std::move(value)};
      state_->queue.push_back(std::move(value));
      bell = state_->receiver_bell;
    }
    bell->notify();
    return std::nullopt;
  }

  // Waits for room. False (the value dropped) when the receiver is gone.
  boost::asio::awaitable<bool> send(T value) {
    if (!state_) co_return false;
    for (;;) {
      auto waiter = std::make_shared<Doorbell>();
      DoorbellPtr bell;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (!state_->full()) {
          state_->queue.push_back(std::move(value));
          bell = state_->receiver_bell;
        } else {
          state_->waiting_senders.push_back(waiter);
        }
      }
      if (bell) {
        bell->notify();
        co_return true;
      }
      co_await waiter->wait();
    }
  }

  // True when the receiver has been dropped (or this sender is disconnected).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  bool connected() const { return state_ != nullptr; }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    DoorbellPtr bell;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) bell = state_->receiver_bell;
    }
    if (bell) bell->notify();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Takes one value without waiting.
  std::pair<RecvState, std::optional<T>> try_recv() {
    if (!state_) return {RecvState::Closed, std::nullopt};
    std::optional<T> value;
    DoorbellPtr waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty())
        return {state_->senders == 0 ? RecvState::Closed : RecvState::Empty, std::nullopt};
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      waiter = take_waiting_sender();
    }
    // The room goes to the first sender still waiting: one whose wait was
    // cancelled passes it on.
    while (waiter && !waiter->notify()) {
      std::lock_guard lock(state_->mutex);
      waiter = take_waiting_sender();
    }
    return {RecvState::Value, std::move(value)};
  }

  // A value waits, or the channel is closed: the next try_recv will not say Empty.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty() || state_->senders == 0;
  }

  // Waits for a value; nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto [state, value] = try_recv();
      if (state == RecvState::Value) co_return std::move(value);
      if (state == RecvState::Closed) co_return std::nullopt;
      co_await bell()->wait();
    }
  }

  // The doorbell rung on every send and when the last sender goes. A select
  // gives several receivers one shared bell.
  DoorbellPtr bell() const { return state_ ? state_->receiver_bell : std::make_shared<Doorbell>(); }
  void set_bell(DoorbellPtr bell) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_bell = std::move(bell);
    state_->receiver_bell->notify();  // a value may already wait
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Drops the receiving side: buffered values are discarded and every waiting
  // or later send fails.
  void close() {
    if (!state_) return;
    std::deque<DoorbellPtr> waiters;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
      waiters.swap(state_->waiting_senders);
    }
    for (auto& w : waiters) w->notify();
    state_.reset();
  }

 private:
  // Call with the lock held.
  DoorbellPtr take_waiting_sender() {
    if (state_->waiting_senders.empty()) return nullptr;
    auto waiter = std::move(state_->waiting_senders.front());
    state_->waiting_senders.pop_front();
    return waiter;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zelko

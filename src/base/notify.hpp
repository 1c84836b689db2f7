#pragma once
// A doorbell: one waiter at a time, and a ring that comes before the wait is
// kept as a permit, so no wake-up is ever lost. Any thread may ring it; the
// waiter resumes on its own executor.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

namespace zelko {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the waiter, or leaves a permit for the next wait.
  void notify();

  // Completes when rung; consumes the permit.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          auto resume = [h = std::move(handler)]() mutable {
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, std::move(h));
          };
          if (permit_) {
            permit_ = false;
            lock.unlock();
            resume();
            return;
          }
          waiter_ = std::move(resume);
        },
        token);
  }
  boost::asio::awaitable<void> wait() { return async_wait(boost::asio::use_awaitable); }

  // True when a permit is waiting (for tests and fast paths).
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  bool permit_ = false;
  std::move_only_function<void()> waiter_;
};

using NotifyPtr = std::shared_ptr<Notify>;

}  // namespace zelko

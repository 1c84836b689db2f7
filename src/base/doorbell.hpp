#pragma once
// A doorbell: one waiter at a time, and a ring that comes before the wait is
// kept as a permit, so no wake-up is ever lost. Any thread may ring it; the
// waiter resumes on its own executor. A wait may be cancelled; a ring that
// finds its waiter gone is kept as a permit.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "base/wait_node.hpp"

namespace zelko {

class Doorbell {
 public:
  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Wakes the waiter, or leaves a permit for the next wait. False when the
  // waiter had gone (cancelled, or its context ended) before it was woken.
  bool notify();

  // Completes when rung; consumes the permit. Always resumes through the
  // waiter's executor, also when a permit was waiting.
  boost::asio::awaitable<void> wait();

  // True when a permit is waiting (for tests and fast paths).
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  bool permit_ = false;
  std::shared_ptr<detail::WaitNode> waiter_;
};

using DoorbellPtr = std::shared_ptr<Doorbell>;

}  // namespace zelko

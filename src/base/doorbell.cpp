/*
 * Pairs a ring with a wait through either a registered node or a permit. The choice is made under
 * the mutex, so a ring cannot slip between checking the permit and registering.
 */
#include "base/doorbell.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace zelko {

bool Doorbell::notify() {
  std::shared_ptr<detail::WaitNode> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = std::exchange(waiter_, nullptr);
    if (!waiter) {
      permit_ = true;
      return true;
    }
  }
  // Woken with the lock released; if the waiter has gone, the ring becomes a permit below.
  if (waiter->wake()) return true;
  std::lock_guard lock(mutex_);
  permit_ = true;
  return false;
}

boost::asio::awaitable<void> Doorbell::wait() {
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      node->wake();  // parks already woken: resumes through the executor at once
    } else {
      waiter_ = node;
    }
  }
  co_await detail::WaitNode::async_park(std::move(node), nullptr, boost::asio::use_awaitable);
}

bool Doorbell::pending() const {
  std::lock_guard lock(mutex_);
  return permit_;
}

}  // namespace zelko

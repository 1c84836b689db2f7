/*
 * Lets coroutines take turns on a lock: acquire takes it if free or parks in the queue, and
 * release pops waiters until one wakes, so newcomers cannot overtake that waiter.
 */
#include "base/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zelko::detail {

bool LockQueue::try_acquire() {
  std::lock_guard lock(mutex);
  if (held) return false;
  held = true;
  return true;
}

void LockQueue::release() {
  std::unique_lock lock(mutex);
  while (!waiters.empty()) {
    auto node = std::move(waiters.front());
    waiters.pop_front();
    // Ownership passes straight to the waiter: `held` stays true.
    lock.unlock();
    // A waiter that cannot be woken is passed over and the next one tried.
    if (node->wake()) return;
    lock.lock();
  }
  held = false;
}

boost::asio::awaitable<void> LockQueue::acquire() {
  std::shared_ptr<WaitNode> node;
  {
    std::lock_guard lock(mutex);
    if (!held) {
      held = true;
      co_return;
    }
    node = std::make_shared<WaitNode>();
    waiters.push_back(node);
  }
  co_await WaitNode::async_park(node, nullptr, boost::asio::use_awaitable);
}

}  // namespace zelko::detail

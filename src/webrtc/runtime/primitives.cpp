/*
 * Implements a wake-all event and the queue behind an async lock, both parking coroutines on
 * WaitNodes. Listeners register under a mutex and notify() takes the whole list at once, whereas
 * LockQueue wakes one waiter at a time, in arrival order.
 */
#include "webrtc/runtime/primitives.hpp"

#include <algorithm>

namespace zelko::webrtc::runtime {

std::shared_ptr<Notify::Shared> Notify::shared() {
  std::lock_guard lock(init_mutex_);
  if (!shared_) shared_ = std::make_shared<Shared>();
  return shared_;
}

// Reaches only listeners registered by now; with none, nothing is stored for later ones.
void Notify::notify() {
  std::vector<Entry> taken;
  {
    std::shared_ptr<Shared> s;
    {
      std::lock_guard lock(init_mutex_);
      s = shared_;
    }
    if (!s) return;
    std::lock_guard lock(s->mutex);
    // Swapping the list out lets the wake-ups run without the mutex held.
    taken.swap(s->waiters);
  }
  for (auto& e : taken) {
    // The doorbell rings only if this call really woke the node.
    if (e.node->wake() && e.bell) e.bell->notify();
  }
}

// Registration happens here, not in wait(), so a caller can listen, check its condition and then
// wait.
Notify::Listener Notify::listen(zelko::NotifyPtr doorbell) {
  auto s = shared();
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(s->mutex);
    s->waiters.push_back(Entry{node, doorbell});
  }
  return Listener(s, std::move(node), std::move(doorbell));
}

boost::asio::awaitable<void> Notify::notified() {
  auto listener = listen();
  co_await listener.wait();
}

Notify::Listener& Notify::Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    withdraw();
    shared_ = std::move(o.shared_);
    node_ = std::move(o.node_);
    bell_ = std::move(o.bell_);
  }
  return *this;
}

Notify::Listener::~Listener() { withdraw(); }

void Notify::Listener::withdraw() {
  if (!node_) return;
  // After a notify the entry is already gone and the erase finds nothing.
  if (auto s = shared_.lock()) {
    std::lock_guard lock(s->mutex);
    std::erase_if(s->waiters, [&](const Entry& e) { return e.node == node_; });
  }
  node_.reset();
}

boost::asio::awaitable<void> Notify::Listener::wait() {
  if (!node_) {
    // An absent branch never completes: park on a node nobody wakes.
    auto idle = std::make_shared<detail::WaitNode>();
    co_await detail::WaitNode::async_park(idle, nullptr, boost::asio::use_awaitable);
    co_return;
  }
  co_await detail::WaitNode::async_park(node_, nullptr, boost::asio::use_awaitable);
}

namespace detail {

bool LockQueue::try_acquire() {
  std::lock_guard lock(mutex);
  if (held) return false;
  held = true;
  return true;
}

// Tries waiters from the front until one accepts the wake-up. Because held stays true while the
// mutex is open, a newcomer queues instead of taking the lock in between.
void LockQueue::release() {
  std::unique_lock lock(mutex);
  while (!waiters.empty()) {
    auto node = std::move(waiters.front());
    waiters.pop_front();
    // Ownership passes straight to the waiter: `held` stays true.
    lock.unlock();
    if (node->wake()) return;
    lock.lock();
  }
  held = false;
}

// A queued caller does not set held after waking, since release() passed the lock on.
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

}  // namespace detail

}  // namespace zelko::webrtc::runtime

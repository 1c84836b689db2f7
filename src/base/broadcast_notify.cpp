/*
 * Each registration is a wait node held both by its Listener and by an entry in a mutex-guarded
 * list. notify() empties that list and wakes the nodes it took, so a later registration lands in
 * the fresh list. Listeners refer to the list weakly and may outlive the notifier.
 */
#include "base/broadcast_notify.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

namespace zelko {

std::shared_ptr<BroadcastNotify::Shared> BroadcastNotify::shared() {
  std::lock_guard lock(init_mutex_);
  if (!shared_) shared_ = std::make_shared<Shared>();
  return shared_;
}

void BroadcastNotify::notify() {
  std::vector<Entry> taken;
  {
    std::shared_ptr<Shared> s;
    {
      std::lock_guard lock(init_mutex_);
      s = shared_;
    }
    // No list exists until something has registered, so there is nobody to wake.
    if (!s) return;
    std::lock_guard lock(s->mutex);
    // Swapping the list out lets the wakes and bells below run with no lock held.
    taken.swap(s->waiters);
  }
  for (auto& e : taken) {
    if (e.node->wake() && e.bell) e.bell->notify();
  }
}

BroadcastNotify::Listener BroadcastNotify::listen(DoorbellPtr doorbell) {
  auto s = shared();
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(s->mutex);
    s->waiters.push_back(Entry{node, doorbell});
  }
  return Listener(s, std::move(node), std::move(doorbell));
}

boost::asio::awaitable<void> BroadcastNotify::notified() {
  auto listener = listen();
  co_await listener.wait();
}

BroadcastNotify::Listener& BroadcastNotify::Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // Must come before node_ is overwritten, since withdraw() finds the old entry by that pointer.
    withdraw();
    shared_ = std::move(o.shared_);
    node_ = std::move(o.node_);
    bell_ = std::move(o.bell_);
  }
  return *this;
}

BroadcastNotify::Listener::~Listener() { withdraw(); }

void BroadcastNotify::Listener::withdraw() {
  if (!node_) return;
  if (auto s = shared_.lock()) {
    std::lock_guard lock(s->mutex);
    // Matches by node identity; after a notify() the entry has already left and nothing is erased.
    std::erase_if(s->waiters, [&](const Entry& e) { return e.node == node_; });
  }
  node_.reset();
}

boost::asio::awaitable<void> BroadcastNotify::Listener::wait() {
  if (!node_) {
    // An absent branch never completes: park on a node nobody wakes.
    auto idle = std::make_shared<detail::WaitNode>();
    co_await detail::WaitNode::async_park(idle, nullptr, boost::asio::use_awaitable);
    co_return;
  }
  co_await detail::WaitNode::async_park(node_, nullptr, boost::asio::use_awaitable);
}

}  // namespace zelko

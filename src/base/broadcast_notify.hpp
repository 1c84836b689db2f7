#pragma once
// A wake-up point without a value that wakes everyone: notify() wakes every
// listener registered at that moment; a listener registered afterwards waits
// for the next one. A listener fires at most once; dropping it withdraws it,
// and so does cancelling its wait.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "base/doorbell.hpp"
#include "base/wait_node.hpp"

namespace zelko {

class BroadcastNotify {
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
    friend class BroadcastNotify;
    Listener(std::weak_ptr<Shared> shared, std::shared_ptr<detail::WaitNode> node, DoorbellPtr bell)
        : shared_(std::move(shared)), node_(std::move(node)), bell_(std::move(bell)) {}
    void withdraw();
    std::weak_ptr<Shared> shared_;
    std::shared_ptr<detail::WaitNode> node_;
    DoorbellPtr bell_;
  };

  BroadcastNotify() = default;
  BroadcastNotify(const BroadcastNotify&) = delete;
  BroadcastNotify& operator=(const BroadcastNotify&) = delete;

  void notify();
  // Registers now; `doorbell`, when given, is rung as the listener fires (for a select).
  Listener listen(DoorbellPtr doorbell = nullptr);
  // listen() and wait in one step.
  boost::asio::awaitable<void> notified();

 private:
  struct Entry {
    std::shared_ptr<detail::WaitNode> node;
    DoorbellPtr bell;
  };
  struct Shared {
    std::mutex mutex;
    std::vector<Entry> waiters;
  };
  std::shared_ptr<Shared> shared();

  std::mutex init_mutex_;
  std::shared_ptr<Shared> shared_;  // made on first use
};

}  // namespace zelko

#pragma once
// One parked coroutine of the async primitives: completed at most once, by a
// wake-up from any thread or by the waiting task's own cancellation. The
// completion always runs on the waiter's executor.
//
// Like Asio's own operations, a parked waiter belongs to its execution
// context: when the context shuts down, the waiter is dropped unresumed (its
// coroutine frame with it), and a later wake-up finds nothing to resume.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelko::detail {

class WaitNode;

// The waiters parked on one execution context, dropped when it shuts down.
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  // False once the context has shut down.
  bool add(const std::shared_ptr<WaitNode>& node);
  void remove(const WaitNode* node);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<const WaitNode*, std::weak_ptr<WaitNode>> nodes_;
};

class WaitNode {
 public:
  // Resumes the waiter; false when it had already been completed (woken or cancelled).
  bool wake() { return complete({}); }
  bool woken() const {
    std::lock_guard lock(mutex_);
    return done_ && !cancelled_;
  }

  // Parks the caller until wake() or cancellation (then boost::asio::error::operation_aborted).
  // `on_cancel` runs, without locks held, after a cancellation won the race.
  template <class Token>
  static auto async_park(std::shared_ptr<WaitNode> node, std::function<void()> on_cancel, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [node = std::move(node), on_cancel = std::move(on_cancel)](auto handler) mutable {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          auto& registry =
              boost::asio::use_service<WaitRegistry>(boost::asio::query(ex, boost::asio::execution::context));
          {
            std::unique_lock lock(node->mutex_);
            node->resume_ = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
              boost::asio::post(ex, [h = std::move(h), ec]() mutable {
                boost::asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(ec);
              });
            };
            if (node->done_) {  // woken before it parked
              auto resume = std::move(node->resume_);
              lock.unlock();
              resume(node->cancelled_ ? boost::asio::error::operation_aborted : boost::system::error_code{});
              return;
            }
            // Lock order: node, then registry.
            if (!registry.add(node)) {  // the context has shut down: nothing will wake this
              node->done_ = node->cancelled_ = true;
              auto resume = std::move(node->resume_);
              lock.unlock();
              resume(boost::asio::error::operation_aborted);
              return;
            }
            node->registry_ = &registry;
            // Before the lock goes: once it does, a wake-up from another thread may resume
            // the waiter and free the frame the slot lives in.
            if (slot.is_connected()) {
              slot.assign([weak = std::weak_ptr<WaitNode>(node), on_cancel](boost::asio::cancellation_type) {
                if (auto n = weak.lock()) {
                  if (n->complete(boost::asio::error::operation_aborted) && on_cancel) on_cancel();
                }
              });
            }
          }
        },
        token);
  }

  // The context shuts down: drop the waiter without resuming it.
  void abandon() {
    std::move_only_function<void(boost::system::error_code)> dropped;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = cancelled_ = true;
      registry_ = nullptr;
      dropped = std::move(resume_);
    }
    // `dropped` goes here, with the coroutine frame it owns.
  }

 private:
  bool complete(boost::system::error_code ec) {
    std::move_only_function<void(boost::system::error_code)> resume;
    WaitRegistry* registry = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      cancelled_ = static_cast<bool>(ec);
      resume = std::move(resume_);
      registry = std::exchange(registry_, nullptr);
    }
    if (registry) registry->remove(this);
    if (resume) resume(ec);
    return true;
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  bool cancelled_ = false;
  WaitRegistry* registry_ = nullptr;
  std::move_only_function<void(boost::system::error_code)> resume_;
};

inline bool WaitRegistry::add(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  nodes_[node.get()] = node;
  return true;
}

inline void WaitRegistry::remove(const WaitNode* node) {
  std::lock_guard lock(mutex_);
  nodes_.erase(node);
}

inline void WaitRegistry::shutdown() {
  std::vector<std::shared_ptr<WaitNode>> parked;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, weak] : nodes_) {
      if (auto n = weak.lock()) parked.push_back(std::move(n));
    }
    nodes_.clear();
  }
  for (auto& n : parked) n->abandon();
}

}  // namespace zelko::detail

#pragma once
// One parked coroutine of the layer's primitives: completed at most once, by a
// wake-up from any thread or by the waiting task's own cancellation. The
// completion always runs on the waiter's executor.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>

namespace zelko::webrtc::runtime::detail {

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
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<WaitNode>(node), on_cancel](boost::asio::cancellation_type) {
              if (auto n = weak.lock()) {
                if (n->complete(boost::asio::error::operation_aborted) && on_cancel) on_cancel();
              }
            });
          }
        },
        token);
  }

 private:
  bool complete(boost::system::error_code ec) {
    std::move_only_function<void(boost::system::error_code)> resume;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      cancelled_ = static_cast<bool>(ec);
      resume = std::move(resume_);
    }
    if (resume) resume(ec);
    return true;
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  bool cancelled_ = false;
  std::move_only_function<void(boost::system::error_code)> resume_;
};

}  // namespace zelko::webrtc::runtime::detail

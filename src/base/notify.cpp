/*
 * Rings with no waiter collapse into one permit; otherwise the stored handler is taken under the
 * mutex and run outside it.
 */
#include "base/notify.hpp"

namespace zelko {

void Notify::notify() {
  std::move_only_function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) {
      permit_ = true;
      return;
    }
    handler = std::move(waiter_);
    // A moved-from function is in an unspecified state, and the test above relies on empty.
    waiter_ = nullptr;
  }
  handler();
}

bool Notify::pending() const {
  std::lock_guard lock(mutex_);
  return permit_;
}

}  // namespace zelko

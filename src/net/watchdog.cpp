/*
 * A single timer wait records the expiry before calling the stop handler, so code woken by it sees
 * fired() true.
 */
#include "net/watchdog.hpp"

namespace zelko::net {

Watchdog::Watchdog(boost::asio::any_io_executor ex, std::chrono::milliseconds limit)
    : timer_(std::move(ex)), state_(std::make_shared<State>()) {
  timer_.expires_after(limit);
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec || state->done) return;
    state->fired = true;
    if (state->stop) state->stop();
  });
}

Watchdog::~Watchdog() {
  // A completion already queued escapes cancel; it shares the state and stops at done.
  state_->done = true;
  state_->stop = nullptr;
  timer_.cancel();
}

}  // namespace zelko::net

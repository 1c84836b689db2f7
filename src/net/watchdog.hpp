#pragma once
// Closes a connection when its whole time is up: the one time limit that
// covers resolve, connect, handshakes and the exchange together.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace zelko::net {

class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor ex, std::chrono::milliseconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // What to close on expiry; replaced as the connection changes hands.
  void on_expiry(std::function<void()> stop) { state_->stop = std::move(stop); }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool fired = false;
    bool done = false;
    std::function<void()> stop;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace zelko::net

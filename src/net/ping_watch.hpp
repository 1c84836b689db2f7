#pragma once
// The session's ping rule: a ping goes out only when the last one was
// answered by some frame, and a tick that finds it unanswered ends the session.
// The flag goes up before the ping is written: the reader may take the pong
// before the write's completion has run, and that pong must count.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <optional>

namespace zelko::net::ws {

class PingWatch {
 public:
  using Write = std::function<boost::asio::awaitable<boost::system::error_code>()>;

  // At a tick: nothing when the last ping had no answer (the session ends);
  // otherwise the ping is marked sent, then written by `write`, whose result
  // this gives. Any frame the reader takes meanwhile answers this ping.
  boost::asio::awaitable<std::optional<boost::system::error_code>> tick(Write write) {
    if (unanswered_.load(std::memory_order_acquire)) co_return std::nullopt;
    unanswered_.store(true, std::memory_order_release);
    co_return co_await write();
  }
  // Any frame from the server.
  void answered() { unanswered_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> unanswered_{false};
};

}  // namespace zelko::net::ws

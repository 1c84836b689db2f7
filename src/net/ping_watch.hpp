#pragma once
// The session's ping rule: a ping goes out only when the last one was
// answered by some frame, and a tick that finds it unanswered ends the session.
// The flag goes up before the ping is written: the reader may take the pong
// before the write's completion has run, and that pong must count.
#include <atomic>

namespace zelko::net::ws {

class PingWatch {
 public:
  // At a tick: false when the last ping had no answer; otherwise the ping is
  // marked sent and the caller writes it.
  bool may_ping() {
    if (unanswered_.load(std::memory_order_acquire)) return false;
    unanswered_.store(true, std::memory_order_release);
    return true;
  }
  // Any frame from the server.
  void answered() { unanswered_.store(false, std::memory_order_release); }
  bool unanswered() const { return unanswered_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> unanswered_{false};
};

}  // namespace zelko::net::ws

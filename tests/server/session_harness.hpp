/*
 * Keeps one io_context running on its own thread, so that sessions make progress while the test
 * thread blocks or polls. Sessions put their events into a bounded channel shared by the whole
 * harness, and the test takes them out one by one; how a session ended comes through the future
 * instead. The harness has to outlive the sessions it starts, as they use its context and its
 * sender.
 */
#pragma once
// Runs WebSocket sessions on a private one-thread context while the test
// thread watches their events.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "../server/run_coro.hpp"
#include "net/api.hpp"
#include "net/ws.hpp"

namespace zelko::testing {

inline std::string token_for(const std::string& server, const std::string& user) {
  // The coroutine reaches server and user through the closure, which lives until this full
  // expression ends. run_coro blocks within it, so the captures stay valid.
  auto auth = run_coro([&]() -> boost::asio::awaitable<net::api::AuthResult> {
    net::api::ApiClient api(server);
    co_return co_await api.login(user, "pw");
  }());
  if (!auth) throw std::runtime_error("login failed: " + auth.error().display());
  return auth->token;
}

class SessionHarness {
 public:
  // The work guard keeps run() from returning while no session exists yet.
  SessionHarness() : work_(boost::asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    auto [tx, rx] = bounded_channel<net::ws::SessionEvent>(128);
    events_tx = std::move(tx);
    events = std::move(rx);
  }
  // The thread has to be joined before the context goes away, and stop() makes run() return even
  // with sessions still pending.
  ~SessionHarness() {
    events.close();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  boost::asio::io_context& io() { return io_; }

  // Blocks until the connection is made or refused, so it must not be called on the context's own
  // thread, which has to do the work.
  std::expected<net::ws::ConnectionPtr, net::ws::ConnectError> connect(
      const std::string& server, const std::string& token,
      std::chrono::milliseconds limit = net::ws::kConnectLimit) {
    return boost::asio::co_spawn(io_, net::ws::connect(server, token, limit), boost::asio::use_future).get();
  }

  // at_end runs on the session's thread the moment the session returns, before
  // anything it leaves running (a bounded teardown) can.
  std::future<net::ws::SessionEnd> start(net::ws::ConnectionPtr conn, net::ws::SessionSettings settings = {},
                                         std::function<void()> at_end = nullptr) {
    return boost::asio::co_spawn(io_, run(std::move(conn), std::move(settings), std::move(at_end)),
                                 boost::asio::use_future);
  }

  // The next event within the limit, or nothing.
  std::optional<net::ws::SessionEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // A value is looked at before the state, so an event that was received is handed over before
      // the end of the channel is reported.
      auto [state, value] = events.try_recv();
      if (value) return std::move(value);
      if (state == RecvState::Closed) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  net::ws::EventSender events_tx;
  Receiver<net::ws::SessionEvent> events;

 private:
  boost::asio::awaitable<net::ws::SessionEnd> run(net::ws::ConnectionPtr conn,
                                                  net::ws::SessionSettings settings,
                                                  std::function<void()> at_end) {
    auto end = co_await net::ws::run_session(std::move(conn), events_tx, std::move(settings));
    if (at_end) at_end();
    co_return end;
  }

  // The order matters: the thread uses the context as soon as it starts, so it is declared last.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
};

// Null means either no event or one of another kind, so a test can check both at once.
template <class T>
const T* as(const std::optional<net::ws::SessionEvent>& e) {
  return e ? std::get_if<T>(&e->value) : nullptr;
}

}  // namespace zelko::testing

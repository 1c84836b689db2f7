/*
 * Replaces sockets, timers and name lookup with members that a test sets beforehand and reads
 * afterwards. Components under test get a FakeRuntime, and run_now drives their awaitables on a
 * private io_context. logged and count_of then check what was written to the log.
 */
#pragma once
// A Runtime for the sans-I/O components' tests: a clock the test moves and a
// fixed table of name lookups. Nothing else is offered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>

#include "base/log.hpp"
#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace zelko::webrtc::runtime_test {

using namespace runtime;

class FakeRuntime final : public Runtime {
 public:
  // Starts far above zero, so a test can subtract up to 1000 hours without a negative time point.
  Instant clock = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  std::map<std::string, Result<std::vector<SocketAddr>>> names;
  std::vector<std::string> lookups;
  std::vector<SocketAddr> connects;  // connect_tcp never completes
  Notify never;

  std::string debug_text() const override { return "FakeRuntime"; }
  TaskHandle spawn(const Executor& ex, Task task) override { return spawn_task(ex, std::move(task)); }
  // The task is dropped without running and the handle is empty.
  TaskHandle spawn_on_reactor(std::size_t, const Executor&, Task) override { return {}; }
  Result<std::shared_ptr<AsyncUdpSocket>> wrap_udp_socket(const Executor&, UniqueFd) override {
    return fail("not offered");
  }
  Result<std::shared_ptr<TcpListenerHandle>> wrap_tcp_listener(const Executor&, UniqueFd) override {
    return fail("not offered");
  }
  boost::asio::awaitable<Result<std::shared_ptr<TcpStreamHandle>>> connect_tcp(SocketAddr addr) override {
    // Recorded before suspending, so the test sees the address although the call stays pending.
    connects.push_back(addr);
    co_await never.notified();
    co_return fail("not reached");
  }
  boost::asio::awaitable<Result<std::vector<SocketAddr>>> resolve_host(std::string text) override {
    lookups.push_back(text);
    // The key is the whole text as passed in. An entry may itself hold an error, which is handed
    // on below.
    auto it = names.find(text);
    if (it == names.end()) co_return fail("failed to lookup address information: Name or service not known");
    co_return it->second;
  }
  Instant now() const override { return clock; }
  // Completes at once and leaves clock alone; time passes only when the test changes it.
  boost::asio::awaitable<void> sleep(Duration) override { co_return; }
  std::unique_ptr<Interval> interval(Duration) override { return nullptr; }
  void block_on(Task) override {}
  boost::asio::awaitable<void> yield_now() override { co_return; }
  std::string_view name() const override { return "fake"; }
};

// Runs an awaitable that completes without real waits, and returns its value.
template <class T>
T run_now(boost::asio::awaitable<T> a) {
  // Needs an awaitable that finishes by itself: connect_tcp would leave out empty.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Runs the action with every line enabled and gives what was written.
template <class F>
std::string logged(F&& action) {
  log::set_filter(log::Filter::parse("trace").value());
  ::testing::internal::CaptureStderr();
  action();
  auto out = ::testing::internal::GetCapturedStderr();
  // Goes back to info, whatever filter was set before the call.
  log::set_filter(log::Filter::info());
  return out;
}

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace zelko::webrtc::runtime_test

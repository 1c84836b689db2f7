/*
 * Checks unless_stopped from both sides: a stop cuts short a step that hangs, and a step that ends
 * by itself passes on its value or its exception. TestStop hands out a StopSource made of a flag
 * to read and a place to leave a bell; ask() sets the flag before it rings. The spawned coroutines
 * run only inside io.run(), so the results are checked after it returns.
 */
#include "app/unless_stopped.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace zelko::zelko_call {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stop the test asks for, on the one thread of its context.
struct TestStop {
  bool asked = false;
  DoorbellPtr bell;
  StopSource source() {
    // Both lambdas hold this, so the TestStop must outlive the source and stay where it is.
    return {[this] { return asked; }, [this](DoorbellPtr b) { bell = std::move(b); }};
  }
  void ask() {
    asked = true;
    // With no bell left yet, the flag alone carries the stop.
    if (bell) bell->notify();
  }
};

asio::awaitable<void> sleep(asio::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  // With the error redirected, a cancelled wait returns as an expired one does, without throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A server that does not answer the sign-in: the stop ends the wait, not the
// step's own limit.
TEST(UnlessStopped, AStopEndsTheWaitForAStepThatHangs) {
  asio::io_context io;
  TestStop stop;
  asio::steady_timer hang(io), later(io);
  // The outer optional tells that the await returned, the inner one whether the step gave a value.
  std::optional<std::optional<int>> result;
  const auto started = std::chrono::steady_clock::now();
  auto step = [&]() -> asio::awaitable<int> {
    co_await sleep(hang, 5000ms);
    co_return 1;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await unless_stopped(step(), stop.source());
        // A step still waiting here would keep io.run() going for 5 s, past the 2 s bound below.
        hang.cancel();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep(later, 20ms);
        stop.ask();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(stop.bell, nullptr) << "the stop still rings a wait that has ended";
}

TEST(UnlessStopped, AStepThatEndsGivesItsValueOrItsException) {
  asio::io_context io;
  TestStop stop;
  std::optional<std::optional<int>> result;
  bool thrown = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await unless_stopped([]() -> asio::awaitable<int> { co_return 7; }(), stop.source());
        try {
          co_await unless_stopped(
              []() -> asio::awaitable<int> {
                throw std::runtime_error("broken");
                // Never reached, but it makes the lambda a coroutine: the throw comes when the
                // step is awaited, not while the argument is built.
                co_return 0;
              }(),
              stop.source());
        } catch (const std::runtime_error&) {
          thrown = true;
        }
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 7);
  EXPECT_TRUE(thrown);
}

}  // namespace
}  // namespace zelko::zelko_call

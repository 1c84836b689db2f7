// The runtime's task handles, timers and the reactor pool, on real
// io_contexts without sockets.
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/reactor_pool.hpp"

namespace zelko::webrtc::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the io_context until `done` holds or a few seconds have passed.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(2ms);
    io.restart();
  }
}

// Runs every handler that is ready, and those they make ready, until none is
// left: a loaded machine cannot end it before the coroutines reached their waits.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
  io.restart();
}

TEST(TaskHandleTest, FinishedAfterReturnOrAbortAndDroppingTheHandleDoesNotStopTheTask) {
  asio::io_context io;
  Notify go;
  // The coroutine bodies outlive the statements that start them: they are named lambdas.
  auto wait_for_go = [&]() -> asio::awaitable<void> { co_await go.notified(); };
  auto waiting = spawn_task(io.get_executor(), wait_for_go());
  bool ran_to_end = false;
  auto run_to_end = [&]() -> asio::awaitable<void> {
    co_await go.notified();
    ran_to_end = true;
  };
  spawn_task(io.get_executor(), run_to_end());  // handle dropped at once
  settle(io);
  EXPECT_FALSE(waiting.is_finished());
  go.notify();
  run_until(io, [&] { return waiting.is_finished() && ran_to_end; });
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(ran_to_end);

  asio::steady_timer never(io, std::chrono::hours(1));
  auto wait_forever = [&]() -> asio::awaitable<void> { co_await never.async_wait(asio::use_awaitable); };
  auto idle = spawn_task(io.get_executor(), wait_forever());
  settle(io);
  EXPECT_FALSE(idle.is_finished());
  idle.abort();
  run_until(io, [&] { return idle.is_finished(); });
  EXPECT_TRUE(idle.is_finished());
  idle.abort();  // finished: left alone
}

// "At once" is told by what one round of ready handlers completes, not by a
// clock: a tick that had to wait for its time would still be pending then.
TEST(DefaultRuntimeTest, IntervalTicksAtOnceThenCatchesUpWithoutWaiting) {
  asio::io_context io;
  DefaultRuntime rt;
  std::vector<Instant> ticks;
  const auto before = rt.now();
  auto iv = rt.interval(40ms);
  const auto after = rt.now();
  auto ticking = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) ticks.push_back(co_await iv->tick());
  };
  asio::co_spawn(io, ticking(), asio::detached);
  settle(io);
  ASSERT_GE(ticks.size(), 1u) << "the first tick waited";
  EXPECT_GE(ticks[0], before);  // the first tick is the interval's start, not a period later
  EXPECT_LE(ticks[0], after);
  std::this_thread::sleep_for(130ms);  // three periods missed
  settle(io);
  EXPECT_GE(ticks.size(), 4u) << "the missed ticks waited for each other";
  run_until(io, [&] { return ticks.size() == 5; });
  ASSERT_EQ(ticks.size(), 5u);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], 40ms);
}

TEST(DefaultRuntimeTest, ResolveHostAnswersLiteralsAtOnceAndRefusesAMissingPort) {
  asio::io_context io;
  DefaultRuntime rt;
  struct Case {
    std::string text;
    std::optional<std::string> first;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:3478", "127.0.0.1:3478"}, {"[::1]:5349", "[::1]:5349"}, {"::1:80", "[::1]:80"},
      {"localhost:99", "127.0.0.1:99"},     {"127.0.0.1", std::nullopt},
  };
  std::vector<Result<std::vector<SocketAddr>>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& c : cases) got.push_back(co_await rt.resolve_host(c.text));
      },
      asio::detached);
  io.run();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    if (!cases[i].first) {
      EXPECT_FALSE(got[i]);
      continue;
    }
    ASSERT_TRUE(got[i]) << got[i].error().display();
    ASSERT_FALSE(got[i]->empty());
    bool found = false;
    for (auto& a : *got[i]) found |= a.to_string() == *cases[i].first;
    EXPECT_TRUE(found);
  }
}

TEST(DefaultRuntimeTest, BlockOnRunsTheTaskToItsEnd) {
  DefaultRuntime rt;
  int steps = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    co_await rt.sleep(5ms);
    ++steps;
    co_await rt.yield_now();
    ++steps;
  }());
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(rt.name(), "asio");
  EXPECT_EQ(rt.debug_text(), "DefaultRuntime");
}

std::string thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// The pool is process-wide: this is its only test.
TEST(ReactorPoolTest, RoundRobinOverLazilyStartedThreadsAndABrokenSlotFallsBackToTheCaller) {
  asio::io_context io;
  const auto pool = std::make_shared<ReactorPool>(1);
  DefaultRuntime rt(pool);
  std::vector<std::promise<std::string>> where(7);
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < 7; ++i) {
    tasks.push_back(rt.spawn_on_reactor(i == 0 ? 3 : 50, io.get_executor(),
                                        [](std::promise<std::string>& p) -> asio::awaitable<void> {
                                          p.set_value(thread_name());
                                          co_return;
                                        }(where[i])));
    if (i == 0) {
      EXPECT_EQ(pool->size(), 3u);
    }
  }
  EXPECT_EQ(pool->size(), 3u);  // later sizes are ignored
  std::string caller = thread_name();
  run_until(io, [&] {
    for (auto& t : tasks) {
      if (!t.is_finished()) return false;
    }
    return true;
  });
  std::vector<std::string> names;
  for (auto& p : where) names.push_back(p.get_future().get());
  EXPECT_EQ(names, (std::vector<std::string>{"webrtc-rx0", caller, "webrtc-rx2", "webrtc-rx0", caller,
                                             "webrtc-rx2", "webrtc-rx0"}));
}

}  // namespace
}  // namespace zelko::webrtc::runtime

/*
 * Tests waiting on several sources at once, along with the timer and the deadline arithmetic used
 * for it. A Select goes over a set of predicates and gives the index of one that holds; channels
 * and intervals are handed its bell so they can wake a waiting ready(). The index is only a
 * report: the caller then takes the value with try_recv() or take(), which is why a branch that
 * was passed over loses nothing.
 */
#include "base/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "base/channel.hpp"
#include "base/deadline.hpp"

namespace asio = boost::asio;

TEST(Select, StartsAtARandomBranchSoEveryReadyBranchWins) {
  zelko::Select sel(7);
  std::array<std::function<bool()>, 3> branches{[] { return true; }, [] { return true; },
                                                [] { return true; }};
  std::array<int, 3> wins{};
  for (int i = 0; i < 3000; ++i) ++wins[sel.poll(branches)];
  // If polling began at the first branch each time, that one would win all 3000 rounds and the
  // others none.
  for (int w : wins) EXPECT_GT(w, 800);  // about 1000 each
  std::array<std::function<bool()>, 3> one{[] { return false; }, [] { return true; }, [] { return false; }};
  // Whatever the starting branch, polling goes on past those that are not ready.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sel.poll(one), 1u);
  std::array<std::function<bool()>, 2> none{[] { return false; }, [] { return false; }};
  // The number of branches, one past the last index, means that none was ready.
  EXPECT_EQ(sel.poll(none), 2u);
}

// Two busy channels and a timer on a four-thread pool: every value sent
// arrives exactly once and in order, whichever branch wins each pass. The
// loop lasts until the timer has won at least once, which a fast run would
// otherwise finish before.
TEST(Select, LosersKeepTheirValues) {
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool);
  // Room for 4 of the 5000 values makes the first sender wait for the reader again and again, so
  // it is a coroutine; the unbounded channel can be fed from a plain thread.
  auto [atx, arx] = zelko::bounded_channel<int>(4);
  auto [btx, brx] = zelko::unbounded_channel<int>();
  constexpr int kEach = 5000;
  asio::co_spawn(
      pool,
      [tx = atx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) co_await tx.send(i);
      },
      asio::detached);
  std::thread bsend([tx = btx]() mutable {
    for (int i = 0; i < kEach; ++i) tx.try_send(i);
  });
  {
    // The senders hold copies. Dropping the originals lets each channel close when its sender
    // ends; otherwise the reader would never see Closed and its loop would not finish.
    auto d1 = std::move(atx);
    auto d2 = std::move(btx);
  }
  std::promise<std::array<int, 3>> result;
  asio::co_spawn(
      strand,
      [&, arx = std::move(arx), brx = std::move(brx)]() mutable -> asio::awaitable<void> {
        zelko::Select sel;
        arx.set_bell(sel.bell());
        brx.set_bell(sel.bell());
        zelko::Interval tick(co_await asio::this_coro::executor, sel.bell(), std::chrono::milliseconds(1));
        int next_a = 0, next_b = 0, ticks = 0;
        bool a_open = true, b_open = true;
        // The open flag takes a channel out of the contest once Closed has been read from it.
        std::array<std::function<bool()>, 3> br{[&] { return a_open && arx.ready(); },
                                                [&] { return b_open && brx.ready(); },
                                                [&] { return tick.ready(); }};
        while (a_open || b_open || ticks == 0) {
          switch (co_await sel.ready(br)) {
            case 0: {
              // A pass may yield neither a value nor Closed; it then changes nothing and the loop
              // polls again.
              auto [st, v] = arx.try_recv();
              if (st == zelko::RecvState::Closed)
                a_open = false;
              else if (v) {
                EXPECT_EQ(*v, next_a);
                next_a = *v + 1;
              }
              break;
            }
            case 1: {
              auto [st, v] = brx.try_recv();
              if (st == zelko::RecvState::Closed)
                b_open = false;
              else if (v) {
                EXPECT_EQ(*v, next_b);
                next_b = *v + 1;
              }
              break;
            }
            case 2:
              tick.take();
              ++ticks;
              break;
          }
        }
        result.set_value({next_a, next_b, ticks});
      },
      asio::detached);
  // The promise keeps its value, so the future may be taken even after the coroutine has finished.
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  bsend.join();
  auto r = fut.get();
  // Each count is the last value received plus one, so 5000 means that 0 to 4999 all came.
  EXPECT_EQ(r[0], kEach);
  EXPECT_EQ(r[1], kEach);
  pool.join();
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  const auto now = zelko::SteadyClock::now();
  EXPECT_EQ(zelko::deadline_after_seconds(now, 5), now + std::chrono::seconds(5));
  // So many seconds do not fit the clock's duration; the deadline is held at kFarFuture from now
  // instead of wrapping into the past.
  const auto far = zelko::deadline_after_seconds(now, UINT64_MAX);
  EXPECT_EQ(far, now + std::chrono::duration_cast<zelko::SteadyClock::duration>(zelko::kFarFuture));
  // With a clock of 64-bit nanoseconds this still fits as a duration, but adding it to a time
  // point can overflow.
  EXPECT_GT(zelko::deadline_after_seconds(now, 9223372036ull), now);
  EXPECT_GT(zelko::deadline_after(now, zelko::SteadyClock::duration::max()), now);
}

TEST(Interval, FirstTickAtOnceThenOnePeriodLater) {
  asio::io_context io;
  zelko::Select sel;
  zelko::Interval iv(io.get_executor(), sel.bell(), std::chrono::milliseconds(200));
  // Only what is ready runs: the first tick is there without a wait.
  io.poll();
  // A context that has run out of work counts as stopped, and later runs would return at once
  // without this.
  io.restart();
  EXPECT_TRUE(iv.take());
  EXPECT_FALSE(iv.ready());
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_FALSE(iv.ready());
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !iv.ready() && std::chrono::steady_clock::now() < end;) {
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
  EXPECT_TRUE(iv.ready());
}

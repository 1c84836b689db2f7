/*
 * Queues three coroutines on a held lock, cancels the second and checks that the release serves
 * the others in their order.
 */
#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "io_steps.hpp"

namespace asio = boost::asio;
using zelko::testing::run_until;
using zelko::testing::settle;
using zelko::testing::spawn_cancellable;

TEST(AsyncMutex, WaitersGetTheLockInOrderAndAnAbandonedWaitIsSkipped) {
  asio::io_context io;
  zelko::AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  int finished = 0;
  // The guard lives until the coroutine ends, and its end passes the lock on.
  auto take = [&](int id) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    g->push_back(id);
    ++finished;
  };
  spawn_cancellable(io, take(1));
  auto quitter = spawn_cancellable(io, take(2));
  spawn_cancellable(io, take(3));
  // All three must be waiting before the cancel, or no queued wait would be withdrawn.
  settle(io);
  quitter.cancel();
  run_until(io, [&] { return *quitter.finished; });
  held.reset();
  run_until(io, [&] { return finished == 2; });
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{1, 3}));
}

/*
 * Checks two ways to wake coroutines. A BroadcastNotify wakes every listener registered at that
 * moment and keeps nothing for later ones, while a Doorbell keeps a ring until some wait takes it.
 * The tests call settle to park the coroutines before they notify or cancel, and run_until to let
 * them finish.
 */
#include "base/broadcast_notify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/doorbell.hpp"
#include "io_steps.hpp"

namespace asio = boost::asio;
using zelko::testing::run_until;
using zelko::testing::settle;
using zelko::testing::spawn_cancellable;

TEST(BroadcastNotify, WakesOnlyListenersRegisteredBeforeTheNotify) {
  asio::io_context io;
  zelko::BroadcastNotify event;
  event.notify();  // nobody listens: nothing is kept
  // Registered after the first notify, so only the second one, further down, fires it.
  auto late = event.listen();
  EXPECT_FALSE(late.fired());

  int woken = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await event.notified();
          ++woken;
        },
        asio::detached);
  // A coroutine that has not reached its wait would miss the notify, so both must be parked first.
  settle(io);
  EXPECT_EQ(woken, 0);
  event.notify();
  run_until(io, [&] { return woken == 2; });
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(late.fired());

  // A fired listener stays fired; it is not re-armed by the next notify.
  auto bell = std::make_shared<zelko::Doorbell>();
  // The listener also rings the bell when it fires, so one bell can serve several sources.
  auto branch = event.listen(bell);
  event.notify();
  EXPECT_TRUE(branch.fired());
  EXPECT_TRUE(bell->pending());
  zelko::BroadcastNotify::Listener absent;
  EXPECT_FALSE(absent.present());
  EXPECT_FALSE(absent.fired());
}

TEST(BroadcastNotify, ACancelledWaitIsWithdrawnAndTheOthersStillWake) {
  asio::io_context io;
  zelko::BroadcastNotify event;
  // The event is a parameter because this lambda is gone after the statement; a capture would
  // leave the coroutine with a dangling reference.
  auto quitter = spawn_cancellable(io, [](zelko::BroadcastNotify& e) -> asio::awaitable<void> {
    co_await e.notified();
    ADD_FAILURE() << "the cancelled wait completed";
  }(event));
  bool stayed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await event.notified();
        stayed = true;
      },
      asio::detached);
  settle(io);
  quitter.cancel();
  run_until(io, [&] { return *quitter.finished; });
  ASSERT_TRUE(*quitter.finished);
  event.notify();
  run_until(io, [&] { return stayed; });
  EXPECT_TRUE(stayed);
}

TEST(Doorbell, ARingKeptForTheNextWaitAndACancelledWaiterLosesNoRing) {
  asio::io_context io;
  zelko::Doorbell bell;
  EXPECT_TRUE(bell.notify());  // nobody waits: kept as a permit
  EXPECT_TRUE(bell.pending());
  int woken = 0;
  auto wait_once = [&]() -> asio::awaitable<void> {
    co_await bell.wait();
    ++woken;
  };
  asio::co_spawn(io, wait_once(), asio::detached);
  // The ring came before this wait, which therefore ends without another notify and uses the
  // permit up.
  run_until(io, [&] { return woken == 1; });
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(bell.pending());

  auto quitter = spawn_cancellable(io, [](zelko::Doorbell& b) -> asio::awaitable<void> {
    co_await b.wait();
    ADD_FAILURE() << "the cancelled wait completed";
  }(bell));
  settle(io);
  quitter.cancel();
  run_until(io, [&] { return *quitter.finished; });
  ASSERT_TRUE(*quitter.finished);
  EXPECT_FALSE(bell.notify());  // its waiter had gone
  EXPECT_TRUE(bell.pending());  // so the ring waits for the next one
  // No new ring is made for this wait: it ends on the one that the cancelled waiter did not take.
  asio::co_spawn(io, wait_once(), asio::detached);
  run_until(io, [&] { return woken == 2; });
  EXPECT_EQ(woken, 2);
}

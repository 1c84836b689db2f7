/*
 * Checks the channel between coroutines: bounded and unbounded, closed from either end, with
 * cancelled waits and across threads. try_send returns nothing when it succeeds, and otherwise the
 * reason together with the value, so EXPECT_FALSE on it means accepted. send waits for room and
 * gives false once the receiver is gone; recv waits for a value and gives nullopt once the senders
 * are gone and the queue is empty. Senders are counted by their copies, which is why the tests
 * move one into a short block to drop it.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/broadcast_notify.hpp"
#include "io_steps.hpp"

namespace asio = boost::asio;
using zelko::RecvState;
using zelko::TrySendError;
using zelko::testing::run_until;
using zelko::testing::settle;
using zelko::testing::spawn_cancellable;

TEST(Channel, BoundedTrySendRefusesWhenFullAndAfterReceiverDrop) {
  auto [tx, rx] = zelko::bounded_channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->first, TrySendError::Full);
  EXPECT_EQ(full->second, 3);  // handed back
  EXPECT_EQ(zelko::try_send_error_text(full->first), "send failed because channel is full");
  EXPECT_EQ(zelko::try_send_error_name(full->first), "Full");
  rx.close();
  auto gone = tx.try_send(4);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->first, TrySendError::Disconnected);
  EXPECT_EQ(gone->second, 4);
  EXPECT_EQ(zelko::try_send_error_text(gone->first), "send failed because receiver is gone");
  EXPECT_EQ(zelko::try_send_error_name(gone->first), "Disconnected");
  EXPECT_TRUE(tx.is_closed());

  asio::io_context io;
  // Optional, so that a send that has not finished is told apart from one that returned false.
  std::optional<bool> sent;
  asio::co_spawn(
      io, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(5); }, asio::detached);
  run_until(io, [&] { return sent.has_value(); });
  EXPECT_EQ(sent, false);  // refused at once, not parked
}

TEST(Channel, DisconnectedSenderRefusesAsGone) {
  // A default-made sender belongs to no channel and answers as if its receiver had gone.
  zelko::Sender<int> tx;
  auto r = tx.try_send(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, TrySendError::Disconnected);
}

TEST(Channel, ClosedOnlyAfterDrainWhenEverySenderIsGone) {
  auto [tx, rx] = zelko::unbounded_channel<std::string>();
  // A second sender: dropping the first must not close the channel.
  auto tx2 = tx;
  ASSERT_FALSE(tx.try_send("a"));
  ASSERT_FALSE(tx2.try_send("b"));
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv().second, "a");
  { auto drop = std::move(tx2); }
  auto [st, v] = rx.try_recv();
  EXPECT_EQ(st, RecvState::Value);  // buffered values survive the close
  EXPECT_EQ(v, "b");
  EXPECT_EQ(rx.try_recv().first, RecvState::Closed);
  // Closed counts as ready, since a receive would return at once instead of waiting.
  EXPECT_TRUE(rx.ready());
}

TEST(Channel, RecvHandsOutWhatIsQueuedAfterTheLastSenderThenEnds) {
  asio::io_context io;
  auto [tx, rx] = zelko::bounded_channel<int>(4);
  ASSERT_FALSE(tx.try_send(1));
  ASSERT_FALSE(tx.try_send(2));
  { auto drop = std::move(tx); }
  std::vector<std::optional<int>> got;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        // Three receives for two values: the third shows the end of the channel as nullopt.
        for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
      },
      asio::detached);
  run_until(io, [&] { return got.size() == 3; });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

// A cancelled wait leaves nothing behind that could take a value or room meant
// for the next waiter.
TEST(Channel, CancelledWaitsPassTheirWakeUpOn) {
  asio::io_context io;
  auto [tx, rx] = zelko::unbounded_channel<int>();
  auto first = spawn_cancellable(io, [](zelko::Receiver<int>& r) -> asio::awaitable<void> {
    co_await r.recv();
    ADD_FAILURE() << "the cancelled receive took a value";
  }(rx));
  // The receive must be parked before it is cancelled, or there would be no registered wait to
  // withdraw.
  settle(io);
  first.cancel();
  run_until(io, [&] { return *first.finished; });
  ASSERT_TRUE(*first.finished);
  std::optional<int> second;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { second = co_await rx.recv(); }, asio::detached);
  settle(io);
  // If the cancelled receive were still registered, it could take this wake-up and leave the
  // second one asleep.
  ASSERT_FALSE(tx.try_send(5));
  run_until(io, [&] { return second.has_value(); });
  EXPECT_EQ(second, 5);

  auto [btx, brx] = zelko::bounded_channel<int>(1);
  // Fills the only place, so both sends below have to wait.
  ASSERT_FALSE(btx.try_send(0));
  auto quitter =
      spawn_cancellable(io, [](zelko::Sender<int> s) -> asio::awaitable<void> { co_await s.send(1); }(btx));
  bool patient_sent = false;
  asio::co_spawn(
      io, [&, s = btx]() mutable -> asio::awaitable<void> { patient_sent = co_await s.send(2); },
      asio::detached);
  settle(io);
  quitter.cancel();
  run_until(io, [&] { return *quitter.finished; });
  ASSERT_TRUE(*quitter.finished);
  EXPECT_EQ(brx.try_recv().second, 0);  // room for one: it goes to the sender still waiting
  run_until(io, [&] { return patient_sent; });
  EXPECT_TRUE(patient_sent);
  EXPECT_EQ(brx.try_recv().second, 2);
}

TEST(Channel, AWaiterParkedWhenItsContextEndsGoesWithItAndLaterWakeUpsAreHarmless) {
  // The value sent next ends the first receive at once; the second parks and still holds the
  // receiver when the context goes.
  auto [tx, rx] = zelko::bounded_channel<int>(1);
  ASSERT_FALSE(tx.try_send(0));
  zelko::BroadcastNotify event;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          co_await rx.recv();
          co_await rx.recv();
        },
        asio::detached);
    asio::co_spawn(
        io, [&event]() -> asio::awaitable<void> { co_await event.notified(); }, asio::detached);
    settle(io);
  }  // the context ends with both coroutines parked
  // The listener was destroyed with its coroutine, so this notify must find nothing of it left to
  // wake.
  event.notify();
  auto refused = tx.try_send(1);
  ASSERT_TRUE(refused);  // the receiver went with its coroutine
  EXPECT_EQ(refused->first, TrySendError::Disconnected);
}

TEST(Channel, WaitingSendResumesWhenRoomAppearsAndFailsWhenReceiverDrops) {
  asio::io_context io;
  auto [tx, rx] = zelko::bounded_channel<int>(1);
  std::vector<int> sent_ok;
  asio::co_spawn(
      io,
      [&tx = tx, &sent_ok]() -> asio::awaitable<void> {
        // With room for one, 0 goes in and 1 waits. Taking 0 lets 1 in, and then 2 waits until the
        // close makes its send return false.
        for (int i = 0; i < 3; ++i) sent_ok.push_back(co_await tx.send(i) ? 1 : 0);
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(sent_ok, (std::vector<int>{1}));  // second waits for room
  EXPECT_EQ(rx.try_recv().second, 0);
  settle(io);
  EXPECT_EQ(sent_ok, (std::vector<int>{1, 1}));
  rx.close();  // the third send is waiting: it must fail, not hang
  settle(io);
  EXPECT_EQ(sent_ok, (std::vector<int>{1, 1, 0}));
}

TEST(Channel, ManyThreadsNothingLostInOrderPerSender) {
  asio::thread_pool pool(4);
  // Eight places for 8000 messages, so the senders often have to wait while several threads use
  // the channel.
  auto [tx, rx] = zelko::bounded_channel<std::pair<int, int>>(8);
  constexpr int kSenders = 4, kEach = 2000;
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(
        pool,
        [tx = tx, s]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) co_await tx.send({s, i});
        },
        asio::detached);
  }
  { auto drop = std::move(tx); }
  // The number expected next from each sender. A lost, repeated or reordered message breaks the
  // match.
  std::vector<int> next(kSenders, 0);
  int total = 0;
  std::promise<void> done;
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        // Ends on nullopt, after the last sender has gone and the queue is empty.
        while (auto v = co_await rx.recv()) {
          EXPECT_EQ(v->second, next[v->first]);
          next[v->first] = v->second + 1;
          ++total;
        }
        done.set_value();
      },
      asio::detached);
  // The promise is set after the loop, so total is final when it is read below. The time limit
  // turns a lost wake-up into a failure instead of a hang.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(total, kSenders * kEach);
  pool.join();
}

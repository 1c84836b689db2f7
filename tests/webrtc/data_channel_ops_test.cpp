// Data channels and the SCTP transport against the scripted stack: what the
// handle reads, the checks a send makes before the stack sees it, waiting for
// room, thresholds and close, each waking the Driver once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "peer_connection_support.hpp"

namespace zelko::webrtc::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stack::DataChannelState;

// The top of the 64-bit range, used to place a buffered amount just under it. In these tests a
// limit of 0 is what means no limit.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Gives refusals as plain text, so tables and lists can compare results that hold different value
// types.
std::string dc_error_of(const auto& result) { return result ? "ok" : result.error().text(); }

// Suspends only the calling coroutine. A blocking sleep would stop the io context, and the waiters
// spawned beside the test could not run.
asio::awaitable<void> dc_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A connection with one channel made through create_data_channel, open unless told otherwise.
struct ChannelFixture {
  // Creates the channel through the real call, then sets its record to Open by hand, since the
  // scripted stack leaves that to the test. The commands queued by the creation are drained last,
  // so a test sees only the wakes it caused itself.
  explicit ChannelFixture(std::uint64_t limit = 0, stack::RTCDataChannelInit options = {})
      : c(false, std::make_shared<StackScript>(), limit) {
    auto made = run_to_end(c.io, c.pc->create_data_channel("chat", std::move(options)));
    EXPECT_TRUE(made) << dc_error_of(made);
    channel = *made;
    record().ready_state = DataChannelState::Open;
    c.drain_commands();
    c.shared->write_notify_pending.store(false);  // as the Driver leaves it after a pass
  }
  // A reference into the script's records, so a test changes what the stack reports by assigning
  // to it.
  stack::DataChannelInfo& record() { return c.script->channel_records.at(channel->id()); }
  // Only the stack's entry for the channel goes. The handle stays alive, and its later calls must
  // cope with a channel the stack no longer knows.
  void forget() { c.script->data_channels.erase(channel->id()); }

  ScriptedConnection c;
  data_channel::DataChannelPtr channel;
};

TEST(DataChannelOps, ReadsCopyTheStacksRecordUntilItForgetsTheChannel) {
  stack::RTCDataChannelInit options;
  options.ordered = false;
  options.max_retransmits = 3;
  options.protocol = "chat-v1";
  ChannelFixture f(0, options);
  auto& dc = *f.channel;
  EXPECT_EQ(*dc.label(), "chat");
  EXPECT_EQ(*dc.protocol(), "chat-v1");
  EXPECT_FALSE(*dc.ordered());
  EXPECT_FALSE(*dc.negotiated());
  EXPECT_EQ(*dc.max_retransmits(), std::optional<std::uint16_t>(3));
  // The outer value is a result and the inner one an optional: a limit that was not set is a
  // successful read with nothing in it, not an error.
  EXPECT_EQ(*dc.max_packet_life_time(), std::nullopt);
  EXPECT_EQ(*dc.ready_state(), DataChannelState::Open);
  EXPECT_EQ(*dc.buffered_amount(), 0u);

  f.forget();
  // Every one of these reads asks the stack anew. A handle that kept copies would still answer
  // with the old label or options here.
  for (const auto& text :
       {dc_error_of(dc.label()), dc_error_of(dc.ordered()), dc_error_of(dc.protocol()),
        dc_error_of(dc.negotiated()), dc_error_of(dc.ready_state()), dc_error_of(dc.max_retransmits()),
        dc_error_of(dc.max_packet_life_time()), dc_error_of(dc.first_threshold()),
        dc_error_of(dc.second_threshold()), dc_error_of(dc.buffered_amount())}) {
    EXPECT_EQ(text, "data channel closed");
  }
  EXPECT_EQ(dc.id(), 0u) << "the id answers without the stack";
}

TEST(DataChannelOps, SendChecksBeforeTheStackAndWakesTheDriverOnSuccess) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // refusal is the error the scripted stack is told to give, and expected is the text the caller
  // must see. closed marks the connection as closed, while forgotten removes just this channel
  // from the stack.
  struct Row {
    const char* name;
    std::uint64_t limit;
    std::uint64_t buffered;
    std::size_t size;
    DataChannelState state;
    bool closed;
    bool forgotten;
    std::optional<std::string> refusal;
    const char* expected;
  };
  // The rule is that buffered plus size may reach the limit but not pass it: 999 + 1 = 1000 goes
  // through. An empty buffer takes any size, or a message larger than the limit could never be
  // sent. In the row near the top of the range, kMax - 10 + 20 would wrap round to 9 and pass, so
  // the sum has to stop at kMax, which is above the limit of kMax - 1.
  const Row rows[] = {
      {"no limit, much buffered", 0, 1 << 30, 5000, DataChannelState::Open, false, false, {}, "ok"},
      {"nothing buffered takes any size", 1000, 0, 5000, DataChannelState::Open, false, false, {}, "ok"},
      {"up to the limit", 1000, 999, 1, DataChannelState::Open, false, false, {}, "ok"},
      {"past the limit",
       1000,
       5000,
       1,
       DataChannelState::Open,
       false,
       false,
       {},
       "data channel send buffer full"},
      {"the sum saturates",
       kMax - 1,
       kMax - 10,
       20,
       DataChannelState::Open,
       false,
       false,
       {},
       "data channel send buffer full"},
      {"empty message past the limit",
       1000,
       1001,
       0,
       DataChannelState::Open,
       false,
       false,
       {},
       "data channel send buffer full"},
      {"still connecting",
       0,
       0,
       1,
       DataChannelState::Connecting,
       false,
       false,
       {},
       "data channel is not open yet"},
      {"connection closed", 0, 0, 1, DataChannelState::Open, true, false, {}, "data channel closed"},
      {"stack forgot it", 0, 0, 1, DataChannelState::Open, false, true, {}, "data channel closed"},
      {"stack refuses the size", 0, 0, 70000, DataChannelState::Open, false, false,
       "outbound packet larger than maximum message size",
       "outbound packet larger than maximum message size"},
  };
  for (const auto& row : rows) {
    for (const bool text : {false, true}) {
      // A fresh fixture for each row and each kind keeps the amounts, sent messages and pending
      // wakes of one case out of the next.
      ChannelFixture f(row.limit);
      f.record().buffered_amount = row.buffered;
      f.record().ready_state = row.state;
      if (row.refusal) f.c.script->refuse_data_channel_send = Error(*row.refusal);
      // The flag is set directly instead of closing the connection, so the command list checked
      // below holds only what the send itself queued.
      if (row.closed) f.c.shared->closed.store(true);
      if (row.forgotten) f.forget();
      const std::string payload(row.size, 'x');
      const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
      auto sent = text ? run_to_end(f.c.io, f.channel->send_text(payload))
                       : run_to_end(f.c.io, f.channel->send(bytes));
      const auto label = std::string(row.name) + (text ? " (text)" : " (binary)");
      EXPECT_EQ(dc_error_of(sent), row.expected) << label;
      const bool ok = std::string_view(row.expected) == "ok";
      // A refused send must leave no message with the stack and no wake for the Driver, also when
      // the refusal comes from the stack. This has to be an ASSERT, because element 0 is read
      // further down.
      ASSERT_EQ(f.c.script->data_channel_sent.size(), ok ? 1u : 0u) << label;
      EXPECT_EQ(f.c.drain_commands(),
                ok ? std::vector<std::string>{"WriteNotify"} : std::vector<std::string>{})
          << label;
      if (!ok) continue;
      EXPECT_EQ(f.c.script->data_channel_sent[0].is_string, text) << label;
      EXPECT_EQ(f.c.script->data_channel_sent[0].data, bytes) << label;
      // The stack counts what it took; the handle adds nothing of its own.
      EXPECT_EQ(*f.channel->buffered_amount(), row.buffered + row.size) << label;
    }
  }
}

TEST(DataChannelOps, SendWhenReadyWaitsBelowTheLimitThenSkipsTheSecondCheck) {
  // The waiter must finish both when it is notified and when nobody tells it that the amount has
  // dropped.
  for (const bool progress : {true, false}) {
    ChannelFixture f(1000);
    f.record().buffered_amount = 5000;
    std::optional<Result<void>> outcome;
    run_to_end(f.c.io, [&]() -> asio::awaitable<void> {
      // The send runs beside the test, which must be free to lower the amount while it waits. The
      // lambda itself is passed, not the awaitable it returns, so co_spawn keeps the closure alive
      // as long as the coroutine.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> { outcome = co_await f.channel->send_text_when_ready("hello"); },
          asio::detached);
      // 80 ms is longer than one 50 ms look, so the waiter has checked again by then and must
      // still be waiting.
      co_await dc_sleep(80ms);
      EXPECT_FALSE(outcome) << "5000 bytes buffered: still waiting";
      EXPECT_TRUE(f.c.script->data_channel_sent.empty());
      // 999 is below the limit; a plain send would still refuse 5 more bytes.
      f.record().buffered_amount = 999;
      if (progress) f.c.shared->progress.notify();  // else the 50 ms look finds it
      // The deadline turns a waiter that never wakes into a failed assertion instead of a test
      // that hangs.
      const auto end = std::chrono::steady_clock::now() + 2s;
      while (!outcome && std::chrono::steady_clock::now() < end) co_await dc_sleep(5ms);
    }());
    ASSERT_TRUE(outcome) << "progress " << progress;
    EXPECT_EQ(dc_error_of(*outcome), "ok");
    ASSERT_EQ(f.c.script->data_channel_sent.size(), 1u);
    EXPECT_TRUE(f.c.script->data_channel_sent[0].is_string);
    // The 5 bytes just sent brought the amount to 999 + 5 = 1004, so an ordinary send of the same
    // text is over the limit of 1000.
    EXPECT_EQ(dc_error_of(run_to_end(f.c.io, f.channel->send_text("hello"))),
              "data channel send buffer full");
  }
}

TEST(DataChannelOps, WaitingForRoomEndsWhenTheConnectionCloses) {
  ChannelFixture f(1000);
  f.record().buffered_amount = 5000;
  std::optional<Result<void>> outcome;
  run_to_end(f.c.io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { outcome = co_await f.channel->wait_below_limit(); }, asio::detached);
    // The pause lets the waiter settle before the close, so the test covers a wait that is cut
    // short and not one that is refused at the start.
    co_await dc_sleep(20ms);
    co_await f.c.pc->close();
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!outcome && std::chrono::steady_clock::now() < end) co_await dc_sleep(5ms);
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(dc_error_of(*outcome), "data channel closed");
  // The amount still reads 5000, above the limit, but after the close the call must report the
  // closed channel at once instead of waiting for room.
  EXPECT_EQ(dc_error_of(run_to_end(f.c.io, f.channel->send_when_ready(std::vector<std::uint8_t>{1}))),
            "data channel closed");

  ChannelFixture unlimited(0);
  unlimited.record().buffered_amount = kNoLimit - 1;
  EXPECT_EQ(dc_error_of(run_to_end(unlimited.c.io, unlimited.channel->wait_below_limit())), "ok")
      << "no limit: at once";
}

TEST(DataChannelOps, ThresholdsAndCloseReachTheStackAndWakeTheDriver) {
  ChannelFixture f;
  EXPECT_EQ(dc_error_of(run_to_end(f.c.io, f.channel->set_first_threshold(100))), "ok");
  // A wake that is still pending keeps another from being queued. Clearing the flag between the
  // calls lets each one show its own WriteNotify, which makes the three counted below.
  f.c.shared->write_notify_pending.store(false);
  EXPECT_EQ(dc_error_of(run_to_end(f.c.io, f.channel->set_second_threshold(9000))), "ok");
  EXPECT_EQ(*f.channel->first_threshold(), 100u);
  EXPECT_EQ(*f.channel->second_threshold(), 9000u);
  // The first threshold reaches the stack as Low and the second as High, in the order of the
  // calls. Swapping them would turn the two buffered-amount events round.
  EXPECT_THAT(f.c.script->thresholds_set,
              ::testing::ElementsAre(std::pair{f.channel->id(), stack::DataChannelThreshold::Low},
                                     std::pair{f.channel->id(), stack::DataChannelThreshold::High}));
  f.c.shared->write_notify_pending.store(false);
  EXPECT_EQ(dc_error_of(run_to_end(f.c.io, f.channel->close())), "ok");
  EXPECT_THAT(f.c.script->data_channels_closed, ::testing::ElementsAre(f.channel->id()));
  EXPECT_EQ(f.c.drain_commands(), (std::vector<std::string>{"WriteNotify", "WriteNotify", "WriteNotify"}));

  f.forget();
  EXPECT_EQ(dc_error_of(run_to_end(f.c.io, f.channel->set_first_threshold(1))), "data channel closed");
  EXPECT_EQ(dc_error_of(run_to_end(f.c.io, f.channel->close())), "data channel closed");
  EXPECT_TRUE(f.c.drain_commands().empty()) << "a refused call wakes nobody";
}

TEST(DataChannelOps, ConcurrentReadersTakeEventsOneAfterAnother) {
  ChannelFixture f;
  // The test holds the sending end itself and builds a second handle over the receiving end. The
  // script has no channel with id 40, which does no harm here because next_event takes its events
  // from this queue.
  auto [tx, rx] = bounded_channel<data_channel::DataChannelEvent>(data_channel::kDataChannelQueue);
  auto reader = std::make_shared<data_channel::DataChannel>(f.c.shared, std::move(rx), 40);
  std::vector<std::uint8_t> got;
  run_to_end(f.c.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto e = co_await reader->next_event();
            if (e) got.push_back(e->payload.at(0));
          },
          asio::detached);
    }
    // Both readers must be waiting before anything is sent. Each then takes one event, and the
    // order 1, 2 shows that no event is lost, doubled or handed over out of turn.
    co_await dc_sleep(5ms);
    (void)tx.try_send(data_channel::DataChannelEvent::message(false, {1}));
    (void)tx.try_send(data_channel::DataChannelEvent::message(false, {2}));
    // Gives both readers time to store their byte before the outer coroutine ends and got is
    // compared.
    co_await dc_sleep(20ms);
  }());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2}));
}

TEST(DataChannelOps, SctpTransportFollowsTheStacksView) {
  ScriptedConnection c;
  EXPECT_FALSE(c.pc->sctp()) << "no SCTP transport before data channels are negotiated";

  c.script->sctp = stack::SctpTransportView{};  // connecting, nothing known yet
  // This one handle is kept to the end of the test while the script's view changes under it, so
  // each read has to fetch the current view.
  auto sctp = c.pc->sctp();
  ASSERT_TRUE(sctp);
  EXPECT_EQ((*sctp)->id(), "RTCSctpTransport_0");
  EXPECT_EQ(*(*sctp)->state(), stack::SctpTransportState::Connecting);
  // The state can already be read while connecting, but an unknown message size is an error. The
  // channel count differs: its absence is a successful read of nothing.
  EXPECT_EQ(dc_error_of((*sctp)->max_message_size()), "SCTPTransport not existed");
  EXPECT_EQ(*(*sctp)->max_channels(), std::nullopt) << "absent before the association is up, not an error";
  EXPECT_EQ(dc_error_of((*sctp)->transport().state()), "ok") << "the DTLS transport under it";
  EXPECT_EQ((*sctp)->transport().ice_transport().component(), 0);

  c.script->sctp = stack::SctpTransportView{stack::SctpTransportState::Connected, 65536, 1024};
  EXPECT_EQ(*(*sctp)->state(), stack::SctpTransportState::Connected);
  EXPECT_EQ(*(*sctp)->max_message_size(), 65536u);
  EXPECT_EQ(*(*sctp)->max_channels(), std::optional<std::uint16_t>(1024));

  // With the view gone even max_channels fails, so a caller can tell a transport that is not up
  // yet from one that no longer exists. The DTLS transport under it fails with a text of its own.
  c.script->sctp.reset();
  EXPECT_EQ(dc_error_of((*sctp)->state()), "SCTPTransport not existed");
  EXPECT_EQ(dc_error_of((*sctp)->max_channels()), "SCTPTransport not existed");
  EXPECT_EQ(dc_error_of((*sctp)->transport().state()), "DTLSTransport not existed");
}

}  // namespace
}  // namespace zelko::webrtc::testing

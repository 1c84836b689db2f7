/*
 * Checks how data channel events get from the connection to each channel's bounded queue. Every
 * test sends events through deliver, which hands them over, holds them or drops them depending on
 * what the receivers table knows of the channel and on what is already held for it. Held events
 * move only when flush runs, so the tests alternate deliver, register_queue and flush, then drain
 * the reader to compare the order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "webrtc/data_channel/routing.hpp"

namespace zelko::webrtc::data_channel {
namespace {

using namespace std::chrono_literals;

// Time reaches flush as an argument, so the warning interval is crossed by passing T0, T0 + 5s and
// T0 + 11s, with no sleeping.
const wire::Instant kRouteT0 = wire::Instant{} + 100s;

// The number becomes a single payload byte, so it must stay within 0 to 255; the longer loops wrap
// theirs with % 200 or % 250.
DataChannelEvent route_msg(int n) { return DataChannelEvent::message(true, {static_cast<std::uint8_t>(n)}); }

// Takes what is queued now without waiting. An open event shows as -1, which no payload byte can
// equal. An empty queue and a closed one both end the loop, so the result does not tell them
// apart.
std::vector<int> route_drain(Receiver<DataChannelEvent>& rx) {
  std::vector<int> got;
  for (;;) {
    auto [state, value] = rx.try_recv();
    if (state != RecvState::Value) return got;
    got.push_back(value->is_open() ? -1 : value->payload.at(0));
  }
}

struct RoutingFixture : ::testing::Test {
  DataChannelReceivers receivers;
  PendingDataChannelEvents pending;
};

TEST_F(RoutingFixture, EventsBeforeRegistrationFollowInOrderAtTheNextFlush) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pending.deliver(receivers, 7, route_msg(i)), Delivery::Buffered);
  auto [tx, rx] = bounded_channel<DataChannelEvent>(kDataChannelQueue);
  ASSERT_TRUE(receivers.register_queue(7, tx));
  // A new event after registration queues behind the held ones.
  EXPECT_EQ(pending.deliver(receivers, 7, route_msg(3)), Delivery::Buffered);
  EXPECT_TRUE(route_drain(rx).empty());
  // False means nothing is left waiting; true, as in the full queue test, means some events still
  // found no room.
  EXPECT_FALSE(pending.flush(receivers, kRouteT0));
  EXPECT_EQ(route_drain(rx), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(pending.empty());
}

TEST_F(RoutingFixture, AFullQueueHoldsEventsBackUntilTheReaderMakesRoom) {
  auto [tx, rx] = bounded_channel<DataChannelEvent>(kDataChannelQueue);
  ASSERT_TRUE(receivers.register_queue(1, tx));
  // Fills the queue exactly. The values stay below 200, so 201 and 202 can be recognised later.
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(pending.deliver(receivers, 1, route_msg(i % 200)), Delivery::Delivered);
  EXPECT_EQ(pending.deliver(receivers, 1, route_msg(201)), Delivery::Buffered);
  EXPECT_EQ(pending.deliver(receivers, 1, route_msg(202)), Delivery::Buffered);
  EXPECT_TRUE(pending.flush(receivers, kRouteT0));  // still no room
  ASSERT_EQ(rx.try_recv().first, RecvState::Value);
  EXPECT_TRUE(pending.flush(receivers, kRouteT0));  // one moved, one still waits
  EXPECT_EQ(pending.pending_for(1), 1u);
  auto got = route_drain(rx);
  // 255 of the first events plus 201, which took the freed slot.
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.back(), 201);
  EXPECT_FALSE(pending.flush(receivers, kRouteT0));
  EXPECT_EQ(route_drain(rx), std::vector<int>{202});
}

TEST_F(RoutingFixture, DroppedHandleOrReaderDropsEventsAtOnce) {
  auto [tx, rx] = bounded_channel<DataChannelEvent>(kDataChannelQueue);
  ASSERT_TRUE(receivers.register_queue(2, tx));
  rx.close();  // the reader is gone, the queue still registered
  ::testing::internal::CaptureStderr();
  log::set_filter(*log::Filter::parse("debug"));
  EXPECT_EQ(pending.deliver(receivers, 2, route_msg(1)), Delivery::Dropped);
  receivers.retire(2);  // the handle is dropped
  EXPECT_FALSE(receivers.registered(2));
  // A retired id drops its events, whereas an id that was never registered has them held.
  EXPECT_EQ(pending.deliver(receivers, 2, route_msg(2)), Delivery::Dropped);
  log::set_filter(log::Filter::info());
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, ::testing::HasSubstr("data channel 2 has no live receiver"));
  EXPECT_TRUE(pending.empty());  // nothing pinned for a channel nobody reads
}

TEST_F(RoutingFixture, RegisteringAgainKeepsALiveQueueAndReplacesADeadOne) {
  auto [tx1, rx1] = bounded_channel<DataChannelEvent>(kDataChannelQueue);
  auto [tx2, rx2] = bounded_channel<DataChannelEvent>(kDataChannelQueue);
  ASSERT_TRUE(receivers.register_queue(3, tx1));
  EXPECT_FALSE(receivers.register_queue(3, tx2));
  EXPECT_EQ(pending.deliver(receivers, 3, route_msg(9)), Delivery::Delivered);
  EXPECT_EQ(route_drain(rx1), std::vector<int>{9});
  rx1.close();
  auto [tx3, rx3] = bounded_channel<DataChannelEvent>(kDataChannelQueue);
  EXPECT_TRUE(receivers.register_queue(3, tx3));
  EXPECT_EQ(pending.deliver(receivers, 3, route_msg(8)), Delivery::Delivered);
  EXPECT_EQ(route_drain(rx3), std::vector<int>{8});
}

TEST_F(RoutingFixture, UnregisteredChannelsAreCappedWithARateLimitedWarning) {
  ::testing::internal::CaptureStderr();
  // 256 of the 300 are held, which leaves the 44 drops the warning counts.
  for (int i = 0; i < 300; ++i) pending.deliver(receivers, 4, route_msg(i % 250));
  EXPECT_EQ(pending.pending_for(4), 256u);
  pending.flush(receivers, kRouteT0);
  // Other channels fill the per-connection total; more drops within 10 s stay silent.
  for (DataChannelId id = 10; id < 14; ++id) {
    // Channels 10 to 12 hold 768, which with channel 4's 256 reaches the total, so all 256 events
    // for channel 13 are dropped.
    for (int i = 0; i < 256; ++i) pending.deliver(receivers, id, route_msg(1));
  }
  std::size_t held = 0;
  for (DataChannelId id = 10; id < 14; ++id) held += pending.pending_for(id);
  EXPECT_EQ(held + pending.pending_for(4), kUnregisteredTotal);
  pending.flush(receivers, kRouteT0 + 5s);
  const auto first = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(first, ::testing::HasSubstr("data channel 4: dropped 44 event(s) with no registered receiver"));
  EXPECT_THAT(first, ::testing::Not(::testing::HasSubstr("data channel 13")));

  ::testing::internal::CaptureStderr();
  // The drops kept silent at 5 s were still counted, and are reported here in full.
  pending.flush(receivers, kRouteT0 + 11s);
  const auto later = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(later,
              ::testing::HasSubstr("data channel 13: dropped 256 event(s) with no registered receiver"));
}

TEST_F(RoutingFixture, TakenEventsGoBackBehindNewOnes) {
  pending.deliver(receivers, 5, route_msg(1));
  pending.deliver(receivers, 5, route_msg(2));
  // Taking empties the held list, so the next event is delivered directly instead of queueing
  // behind 1 and 2.
  auto taken = pending.take(5);
  auto [tx, rx] = bounded_channel<DataChannelEvent>(kDataChannelQueue);
  receivers.register_queue(5, tx);
  EXPECT_EQ(pending.deliver(receivers, 5, DataChannelEvent::state(0)), Delivery::Delivered);
  pending.append(5, std::move(taken));
  pending.flush(receivers, kRouteT0);
  EXPECT_EQ(route_drain(rx), (std::vector<int>{-1, 1, 2}));
}

}  // namespace
}  // namespace zelko::webrtc::data_channel

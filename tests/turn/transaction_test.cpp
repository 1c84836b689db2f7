#include "turn/transaction.hpp"

#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace zelko::turn {
namespace {

using namespace testing;

Bytes request_with_id(std::uint8_t last) {
  TransactionId id;
  id.bytes[11] = last;
  return *stun::MessageBuilder({stun::Method::Refresh, stun::MessageClass::Request}, id).build();
}

// Drives the timer exactly at each deadline and notes the send and time-out instants.
struct Schedule {
  std::vector<std::int64_t> sends;
  std::optional<std::int64_t> timed_out;
};

Schedule run(std::uint64_t rto, bool reliable) {
  TurnTransactionMap map;
  std::deque<StampedDatagram> first;
  map.start(t0(), request_with_id(1), kLocal, kServer, kind::Refresh{kRelayed}, rto, reliable, first);
  Schedule s;
  for (const auto& d : first) {
    s.sends.push_back((d.now - t0()) / std::chrono::milliseconds(1));
    EXPECT_EQ(d.transport.transport_protocol,
              reliable ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp);
  }
  while (auto due = map.earliest_deadline()) {
    map.handle_timeout(*due);
    while (auto d = map.poll_transmit()) s.sends.push_back((d->now - t0()) / std::chrono::milliseconds(1));
    if (auto e = map.poll_event()) {
      EXPECT_TRUE(std::holds_alternative<event::TimedOut>(*e));
      s.timed_out = (*due - t0()) / std::chrono::milliseconds(1);
    }
  }
  return s;
}

TEST(TurnTransactions, RetransmitWithDoublingTimeouts) {
  auto s = run(200, false);
  EXPECT_EQ(s.sends, (std::vector<std::int64_t>{0, 200, 600, 1400, 3000, 4600, 6200}));
  EXPECT_EQ(s.timed_out, 7800);
  auto slow = run(1000, false);
  EXPECT_EQ(slow.sends, (std::vector<std::int64_t>{0, 1000, 2600, 4200, 5800, 7400, 9000}));
}

TEST(TurnTransactions, AReliableTransportSendsOnceAndWaits) {
  auto s = run(200, true);
  EXPECT_EQ(s.sends, std::vector<std::int64_t>{0});
  EXPECT_EQ(s.timed_out, 39500);
}

TEST(TurnTransactions, ASecondStartWithTheSameIdReplacesTheFirst) {
  TurnTransactionMap map;
  std::deque<StampedDatagram> first;
  map.start(t0(), request_with_id(7), kLocal, kServer, kind::Refresh{kRelayed}, 200, false, first);
  map.start(at_ms(100), request_with_id(7), kLocal, kServer, kind::Allocate{}, 200, false, first);
  EXPECT_EQ(map.size(), 1u);
  TransactionId id;
  id.bytes[11] = 7;
  auto t = map.remove(id);
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::holds_alternative<kind::Allocate>(t->kind));
  EXPECT_FALSE(map.earliest_deadline());
  map.handle_timeout(at_ms(100000));
  EXPECT_FALSE(map.poll_event());
}

}  // namespace
}  // namespace zelko::turn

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

// The instants (us from the start) at which the request went out and at which
// it was reported timed out. The clock advances in 100 us steps, as a driver
// polling often would, not to the deadlines the table announces; each send
// and the time-out must still fall on an instant the table had announced.
struct Schedule {
  std::vector<std::int64_t> sends;
  std::optional<std::int64_t> timed_out;
};

std::int64_t us_since_start(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - t0()).count();
}

Schedule run(std::uint64_t rto, bool reliable) {
  constexpr Duration kStep = std::chrono::microseconds(100);
  TurnTransactionMap map;
  std::deque<StampedDatagram> first;
  map.start(t0(), request_with_id(1), kLocal, kServer, kind::Refresh{kRelayed}, rto, reliable, first);
  Schedule s;
  for (const auto& d : first) {
    s.sends.push_back(us_since_start(d.now));
    EXPECT_EQ(d.transport.transport_protocol,
              reliable ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp);
  }
  for (Instant now = t0(); now <= t0() + std::chrono::seconds(60) && !s.timed_out; now += kStep) {
    const auto announced = map.earliest_deadline();
    map.handle_timeout(now);
    bool moved = false;
    while (auto d = map.poll_transmit()) {
      EXPECT_EQ(us_since_start(d->now), us_since_start(now));
      EXPECT_EQ(d->transport.transport_protocol, wire::TransportProtocol::Udp);
      s.sends.push_back(us_since_start(now));
      moved = true;
    }
    if (auto e = map.poll_event()) {
      EXPECT_TRUE(std::holds_alternative<event::TimedOut>(*e));
      s.timed_out = us_since_start(now);
      moved = true;
    }
    if (moved) {
      EXPECT_EQ(announced ? us_since_start(*announced) : -1, us_since_start(now))
          << "not the announced deadline";
    }
  }
  EXPECT_FALSE(map.earliest_deadline());
  return s;
}

std::vector<std::int64_t> in_us(std::initializer_list<std::int64_t> ms) {
  std::vector<std::int64_t> out;
  for (auto m : ms) out.push_back(m * 1000);
  return out;
}

// The time-out doubles up to 1600 ms; seven sends in all, then the time-out
// one more wait later.
TEST(TurnTransactions, RetransmitWithDoublingTimeouts) {
  struct Row {
    std::uint64_t rto;
    std::vector<std::int64_t> sends;
    std::int64_t timed_out;
  };
  const Row rows[] = {
      {200, in_us({0, 200, 600, 1400, 3000, 4600, 6200}), 7800 * 1000},
      {1000, in_us({0, 1000, 2600, 4200, 5800, 7400, 9000}), 10600 * 1000},
      {1600, in_us({0, 1600, 3200, 4800, 6400, 8000, 9600}), 11200 * 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("rto " + std::to_string(row.rto) + " ms");
    const auto s = run(row.rto, false);
    EXPECT_EQ(s.sends, row.sends);
    EXPECT_EQ(s.timed_out, row.timed_out);
  }
}

TEST(TurnTransactions, AReliableTransportSendsOnceAndWaits) {
  auto s = run(200, true);
  EXPECT_EQ(s.sends, std::vector<std::int64_t>{0});
  EXPECT_EQ(s.timed_out, 39500 * 1000);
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

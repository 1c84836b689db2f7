/*
 * Drives a BindingClient on a made-up clock without sockets: datagrams are pulled with
 * poll_outgoing, answers are pushed in with handle_read, and deadlines are acted on through
 * handle_timeout. One test steps through the resend schedule until the client gives up, holding
 * each event against the deadline announced before it. The other offers answers with a wrong
 * transaction id, a wrong source and finally a full match.
 */
#include "wire/stun_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

namespace zelko::wire::stun {
namespace {

using namespace std::chrono_literals;

const SocketAddr kLocal = *SocketAddr::parse("127.0.0.1:5000");
const SocketAddr kServer = *SocketAddr::parse("127.0.0.1:3478");

// What a driver that polls often sees: the clock advances in 100 us steps,
// not to the deadlines the client announces, and each send is noted (in us
// from the start) at the step it came out.
struct Observed {
  std::vector<std::int64_t> sends;
  // Stays empty if the limit passes before the client is done.
  std::optional<std::int64_t> gave_up;
};

// Times are compared for exact equality, so deadlines must fall on the 100 us grid; one between
// two steps would be seen late and fail.
Observed step_through(BindingClient& c, Instant t0, Duration limit) {
  constexpr Duration kStep = std::chrono::microseconds(100);
  const auto us = [t0](Instant t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - t0).count();
  };
  Observed o;
  std::optional<std::vector<std::uint8_t>> first;
  std::optional<Instant> announced = c.poll_timeout();
  for (Instant now = t0; now <= t0 + limit && !c.done(); now += kStep) {
    c.handle_timeout(now);
    while (auto d = c.poll_outgoing()) {
      EXPECT_EQ(us(d->now), us(now));
      EXPECT_EQ(d->transport.peer_addr, kServer);
      if (!first) first = d->payload;
      EXPECT_EQ(d->payload, *first) << "a resend repeats the same bytes";
      if (now != t0) {
        // The deadline was read at the end of the previous step, before handle_timeout could move
        // it. A missing one becomes t0, which cannot equal now here, so an unannounced send fails.
        EXPECT_EQ(us(announced.value_or(t0)), us(now)) << "sent at a time it did not announce";
      }
      o.sends.push_back(us(now));
    }
    if (c.done()) {
      EXPECT_EQ(us(announced.value_or(t0)), us(now)) << "gave up at a time it did not announce";
      o.gave_up = us(now);
    }
    announced = c.poll_timeout();
  }
  return o;
}

TEST(BindingClient, RetransmitsWithDoublingThenTimesOut) {
  struct Row {
    const char* name;
    BindingClientConfig config;
    std::vector<std::chrono::milliseconds> sends;  // the first send, then every resend
    std::chrono::milliseconds gives_up;            // 16 time-outs after the last resend
  };
  // Resend n is due at rto * (2^n - 1): with 100 ms that gives 100 and 300 ms. Giving up follows
  // 16 * 100 ms later, at 1900 ms.
  const Row rows[] = {
      {"default: 300 ms, seven resends",
       {},
       {0ms, 300ms, 900ms, 2100ms, 4500ms, 9300ms, 18900ms, 38100ms},
       42900ms},
      {"100 ms, two resends", {100ms, 2, ""}, {0ms, 100ms, 300ms}, 1900ms},
      {"no resends", {50ms, 0, ""}, {0ms}, 800ms},
      {"an rto of zero is the default", {0ms, 1, ""}, {0ms, 300ms}, 5100ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With a start other than zero, deadlines have to be counted from t0 and not from the clock's
    // origin.
    Instant t0{std::chrono::seconds(7)};
    BindingClient c(t0, kLocal, kServer, row.config);
    // The limit must exceed the longest row, 42.9 s, or gave_up would stay empty.
    const auto seen = step_through(c, t0, 60s);
    ASSERT_EQ(seen.sends.size(), row.sends.size());
    for (std::size_t i = 0; i < row.sends.size(); ++i)
      EXPECT_EQ(seen.sends[i], row.sends[i].count() * 1000) << "send " << i;
    EXPECT_EQ(seen.gave_up, row.gives_up.count() * 1000);
    ASSERT_TRUE(c.result());
    EXPECT_EQ(c.result()->error().text(), "timed out");
    EXPECT_FALSE(c.poll_timeout());
    EXPECT_FALSE(c.poll_outgoing());
  }
}

TEST(BindingClient, TakesOnlyItsOwnAnswer) {
  Instant t0{};
  BindingClient c(t0, kLocal, kServer);
  // The first request is ready straight after construction, with no handle_timeout call. It is
  // decoded for its transaction id, which a valid answer must repeat.
  auto req = Message::decode(c.poll_outgoing()->payload).value();
  auto mapped = *SocketAddr::parse("192.0.2.7:40000");
  auto answer = [&](const TransactionId& tid, SocketAddr from) {
    return StampedDatagram{t0,
                           {kLocal, from, TransportProtocol::Udp, {}},
                           MessageBuilder(kBindingSuccess, tid)
                               .add_xor_address(attr::kXorMappedAddress, mapped)
                               .add_fingerprint()
                               .build()
                               .value()};
  };
  // First the right server with a wrong id, then the right id from another IP on the same port.
  // Both must be turned down without ending the exchange, so that the real answer can still be
  // taken.
  EXPECT_FALSE(c.handle_read(answer(TransactionId::random(), kServer)));
  EXPECT_FALSE(c.handle_read(answer(req.transaction_id(), *SocketAddr::parse("127.0.0.2:3478"))));
  EXPECT_FALSE(c.done());
  EXPECT_TRUE(c.handle_read(answer(req.transaction_id(), kServer)));
  ASSERT_TRUE(c.result());
  EXPECT_EQ(c.result()->value(), mapped);
  // Once answered, the client has no deadline left, so no resend is pending.
  EXPECT_FALSE(c.poll_timeout());
}

}  // namespace
}  // namespace zelko::wire::stun

#include "wire/stun_client.hpp"

#include <gtest/gtest.h>

#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

namespace zelko::wire::stun {
namespace {

using namespace std::chrono_literals;

const SocketAddr kLocal = *SocketAddr::parse("127.0.0.1:5000");
const SocketAddr kServer = *SocketAddr::parse("127.0.0.1:3478");

TEST(BindingClient, RetransmitsWithDoublingThenTimesOut) {
  Instant t0{};
  BindingClient c(t0, kLocal, kServer);
  auto first = c.poll_outgoing();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transport.peer_addr, kServer);
  // Seven resends, 300 ms doubling; then 16 x 300 ms for the last answer.
  const std::chrono::milliseconds sends_at[] = {300ms, 900ms, 2100ms, 4500ms, 9300ms, 18900ms, 38100ms};
  for (auto at : sends_at) {
    SCOPED_TRACE(at.count());
    ASSERT_TRUE(c.poll_timeout());
    ASSERT_EQ(*c.poll_timeout() - t0, Duration(at));
    c.handle_timeout(t0 + at);
    auto out = c.poll_outgoing();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->payload, first->payload);
    EXPECT_FALSE(c.result());
  }
  ASSERT_TRUE(c.poll_timeout());
  ASSERT_EQ(*c.poll_timeout() - t0, Duration(42900ms));
  c.handle_timeout(t0 + 42900ms);
  EXPECT_FALSE(c.poll_outgoing());
  ASSERT_TRUE(c.result());
  EXPECT_EQ(c.result()->error().text(), "timed out");
  EXPECT_FALSE(c.poll_timeout());
}

TEST(BindingClient, TakesOnlyItsOwnAnswer) {
  Instant t0{};
  BindingClient c(t0, kLocal, kServer);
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
  EXPECT_FALSE(c.handle_read(answer(TransactionId::random(), kServer)));
  EXPECT_FALSE(c.handle_read(answer(req.transaction_id(), *SocketAddr::parse("127.0.0.2:3478"))));
  EXPECT_FALSE(c.done());
  EXPECT_TRUE(c.handle_read(answer(req.transaction_id(), kServer)));
  ASSERT_TRUE(c.result());
  EXPECT_EQ(c.result()->value(), mapped);
  EXPECT_FALSE(c.poll_timeout());
}

}  // namespace
}  // namespace zelko::wire::stun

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
  std::vector<Duration> gaps;
  Instant last = t0;
  int sends = 1;
  while (auto d = c.poll_timeout()) {
    c.handle_timeout(*d);
    if (auto out = c.poll_outgoing()) {
      ++sends;
      EXPECT_EQ(out->payload, first->payload);
      gaps.push_back(*d - last);
      last = *d;
    } else {
      gaps.push_back(*d - last);
    }
  }
  EXPECT_EQ(sends, 8);  // the request and 7 retransmissions
  ASSERT_EQ(gaps.size(), 8u);
  EXPECT_EQ(gaps[0], 300ms);
  EXPECT_EQ(gaps[6], 19200ms);
  EXPECT_EQ(gaps[7], 4800ms);
  ASSERT_TRUE(c.result());
  EXPECT_EQ(c.result()->error().text(), "timed out");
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

#include <gtest/gtest.h>

#include "interceptor/defaults.hpp"
#include "packets.hpp"

namespace zelko::interceptor {
namespace {

using namespace testing;

const StreamDescription kVideo{
    .ssrc = 42, .clock_rate = 90000, .rtcp_feedback = {{"nack", ""}, {"nack", "pli"}}};

// Two connections' chains wired back to back: what one writes the other reads,
// except the packets the test drops.
struct Link {
  InterceptorChain sender = InterceptorRegistry::build(register_default_interceptors({}));
  InterceptorChain receiver = InterceptorRegistry::build(register_default_interceptors({}));

  Link() {
    sender.attach_local_stream(kVideo);
    receiver.attach_remote_stream(kVideo);
  }
  // Runs both chains' timers up to `now` and carries their output across.
  std::vector<wire::RtpPacket> run_until(Instant now) {
    std::vector<wire::RtpPacket> delivered;
    for (;;) {
      auto due_s = sender.poll_timeout();
      auto due_r = receiver.poll_timeout();
      std::optional<Instant> due;
      for (auto d : {due_s, due_r})
        if (d && *d <= now && (!due || *d < *due)) due = d;
      if (!due) break;
      EXPECT_TRUE(sender.handle_timeout(*due));
      EXPECT_TRUE(receiver.handle_timeout(*due));
      carry(*due, delivered);
    }
    return delivered;
  }
  void carry(Instant now, std::vector<wire::RtpPacket>& delivered) {
    for (auto& p : drain_write(receiver)) {
      p.now = now;
      EXPECT_TRUE(sender.handle_read(std::move(p)));
      drain_read(sender);
    }
    for (auto& p : drain_write(sender)) {
      p.now = now;
      if (p.rtp()) delivered.push_back(*p.rtp());
      rtcp_seen += p.rtcp() ? 1 : 0;
      EXPECT_TRUE(receiver.handle_read(std::move(p)));
      drain_read(receiver);
    }
  }
  int rtcp_seen = 0;
};

TEST(DefaultChain, ALostPacketIsAskedForAndSentAgain) {
  Link link;
  std::vector<wire::RtpPacket> delivered;
  for (std::uint16_t s = 1; s <= 5; ++s) {
    const Instant now = at_ms(s * 10);
    ASSERT_TRUE(link.sender.handle_write(rtp(42, s, now, s * 900)));
    auto out = drain_write(link.sender);
    ASSERT_EQ(out.size(), 1u);
    if (s == 3) continue;  // lost on the way
    out[0].now = now;
    ASSERT_TRUE(link.receiver.handle_read(std::move(out[0])));
    EXPECT_EQ(drain_read(link.receiver).size(), 1u);
  }
  // The generator ticks 100 ms after the first packet; the NACK reaches the
  // responder, whose copy of 3 goes out at once.
  auto resent = link.run_until(at_ms(110));
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].header.sequence_number, 3);
  EXPECT_EQ(resent[0].header.timestamp, 2700u);
  EXPECT_TRUE(link.run_until(at_ms(500)).empty());  // 3 arrived: nothing more is asked
}

TEST(DefaultChain, ReportsGoOutEverySecond) {
  Link link;
  int srs = 0, rrs = 0;
  auto count_written = [&] {
    for (auto& p : drain_write(link.sender)) {
      srs += static_cast<int>(rtcp_of<wire::SenderReport>({p}).size());
      EXPECT_TRUE(link.receiver.handle_read(std::move(p)));
    }
    drain_read(link.receiver);
    for (const auto& p : drain_write(link.receiver))
      rrs += static_cast<int>(rtcp_of<wire::ReceiverReport>({p}).size());
  };
  for (int ms = 0; ms <= 3000; ms += 20) {
    ASSERT_TRUE(link.sender.handle_write(rtp(42, static_cast<std::uint16_t>(ms / 20), at_ms(ms), ms * 90)));
    count_written();
    for (auto* chain : {&link.sender, &link.receiver}) {
      auto due = chain->poll_timeout();
      if (due && *due <= at_ms(ms)) {
        ASSERT_TRUE(chain->handle_timeout(at_ms(ms)));
      }
    }
    count_written();
  }
  EXPECT_EQ(srs, 3);  // at 1, 2 and 3 s
  EXPECT_EQ(rrs, 3);
}

}  // namespace
}  // namespace zelko::interceptor

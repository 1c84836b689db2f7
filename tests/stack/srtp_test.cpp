#include "stack/srtp.hpp"

#include <gtest/gtest.h>

#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::stack {
namespace {

SrtpKeys keys_for(SrtpProfile profile, std::uint8_t seed, bool swap) {
  std::size_t n = profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  std::vector<std::uint8_t> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<std::uint8_t>(seed + i);
    b[i] = static_cast<std::uint8_t>(seed * 3 + i);
  }
  return swap ? SrtpKeys{profile, b, a} : SrtpKeys{profile, a, b};
}

std::vector<std::uint8_t> plain_rtp(std::uint16_t seq, std::uint32_t ssrc = 0x1234) {
  wire::RtpPacket p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.timestamp = 480u * seq;
  p.header.ssrc = ssrc;
  std::vector<std::uint8_t> payload(100, 0x5A);
  p.payload = wire::SharedBytes(payload);
  return wire::marshal_rtp(p).value();
}

TEST(Srtp, RoundTripDropsReplayAndForgeryForBothProfiles) {
  for (auto profile : {SrtpProfile::Aes128CmHmacSha1_80, SrtpProfile::AeadAes128Gcm}) {
    SCOPED_TRACE(::testing::Message() << "profile " << static_cast<int>(profile));
    auto tx = SrtpContext::create(keys_for(profile, 7, false), 0).value();
    auto rx = SrtpContext::create(keys_for(profile, 7, true), 0).value();
    auto plain = plain_rtp(1);
    auto packet = plain;
    ASSERT_TRUE(tx->protect_rtp(packet));
    EXPECT_GT(packet.size(), plain.size());
    auto copy = packet;
    ASSERT_EQ(rx->unprotect_rtp(packet), UnprotectResult::Ok);
    EXPECT_EQ(packet, plain);
    EXPECT_EQ(rx->unprotect_rtp(copy), UnprotectResult::Replayed);

    auto forged = plain_rtp(2);
    ASSERT_TRUE(tx->protect_rtp(forged));
    forged[20] ^= 1;
    EXPECT_EQ(rx->unprotect_rtp(forged), UnprotectResult::AuthFailed);

    wire::ReceiverReport rr;
    rr.ssrc = 99;
    auto rtcp_plain = wire::marshal_rtcp(std::vector<wire::RtcpPacket>{rr}).value();
    auto rtcp = rtcp_plain;
    ASSERT_TRUE(tx->protect_rtcp(rtcp));
    ASSERT_EQ(rx->unprotect_rtcp(rtcp), UnprotectResult::Ok);
    EXPECT_EQ(rtcp, rtcp_plain);
  }
}

TEST(Srtp, ReplayWindowDecidesHowLateAPacketMayBe) {
  for (std::uint16_t window : {64, 2048, 40000}) {  // 40000 is past what libsrtp2 takes: clamped
    SCOPED_TRACE(::testing::Message() << "window " << window);
    auto tx = SrtpContext::create(keys_for(SrtpProfile::Aes128CmHmacSha1_80, 1, false), window).value();
    auto rx = SrtpContext::create(keys_for(SrtpProfile::Aes128CmHmacSha1_80, 1, true), window).value();
    auto late = plain_rtp(10);
    ASSERT_TRUE(tx->protect_rtp(late));
    for (std::uint16_t s = 11; s < 11 + 500; ++s) {
      auto p = plain_rtp(s);
      ASSERT_TRUE(tx->protect_rtp(p));
      ASSERT_EQ(rx->unprotect_rtp(p), UnprotectResult::Ok);
    }
    EXPECT_EQ(rx->unprotect_rtp(late), window == 64 ? UnprotectResult::Replayed : UnprotectResult::Ok)
        << window;
  }
}

// A peer that sends under ever new SSRCs (a sender restarting, or one that never
// stops) leaves only the most recent of its streams kept: one let go of is made afresh
// when it comes back, so its old packet passes once more, while the stream in use
// keeps its replay window throughout. Our own side the same: reports on each of those
// streams go out under SSRCs of their own.
TEST(Srtp, OnlyTheStreamsOfTheMostRecentSsrcsAreKept) {
  auto tx = SrtpContext::create(keys_for(SrtpProfile::Aes128CmHmacSha1_80, 3, false), 0).value();
  auto rx = SrtpContext::create(keys_for(SrtpProfile::Aes128CmHmacSha1_80, 3, true), 0).value();
  auto sent = [&](std::uint16_t seq, std::uint32_t ssrc) {
    auto p = plain_rtp(seq, ssrc);
    EXPECT_TRUE(tx->protect_rtp(p));
    return p;
  };
  // The SRTCP index of a report sent under the SSRC: it counts that stream's reports.
  auto report_index = [&](std::uint32_t ssrc) {
    wire::ReceiverReport rr;
    rr.ssrc = ssrc;
    auto p = wire::marshal_rtcp(std::vector<wire::RtcpPacket>{rr}).value();
    EXPECT_TRUE(tx->protect_rtcp(p));
    const auto at = p.size() - 10 - 4;  // before the 80-bit tag
    return ((std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) |
            (std::uint32_t(p[at + 2]) << 8) | p[at + 3]) &
           0x7FFFFFFFu;
  };
  const auto in_use = sent(1, 0x1234);
  const auto first_other = sent(1, 5000);
  for (auto p : {in_use, first_other}) ASSERT_EQ(rx->unprotect_rtp(p), UnprotectResult::Ok);
  EXPECT_EQ(report_index(77), 1u);
  EXPECT_EQ(report_index(77), 2u);
  std::uint32_t reports_in_use = 1;
  for (std::uint32_t n = 1; n <= 1000; ++n) {
    auto p = sent(1, 5000 + n);
    ASSERT_EQ(rx->unprotect_rtp(p), UnprotectResult::Ok);
    (void)report_index(90000 + n);
    if (n % 10 == 0) {
      auto q = sent(static_cast<std::uint16_t>(1 + n / 10), 0x1234);
      ASSERT_EQ(rx->unprotect_rtp(q), UnprotectResult::Ok);
      EXPECT_EQ(report_index(88), reports_in_use++);
    }
  }
  auto again = in_use;
  EXPECT_EQ(rx->unprotect_rtp(again), UnprotectResult::Replayed);
  auto back = first_other;
  EXPECT_EQ(rx->unprotect_rtp(back), UnprotectResult::Ok);
  auto recent = sent(1, 5000 + 1000);
  EXPECT_EQ(rx->unprotect_rtp(recent), UnprotectResult::Replayed);
  EXPECT_EQ(report_index(77), 1u);  // made afresh
  EXPECT_EQ(report_index(88), reports_in_use);
}

}  // namespace
}  // namespace zelko::stack

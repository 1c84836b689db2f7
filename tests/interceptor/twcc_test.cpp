/*
 * Tests transport-wide feedback: arrivals are recorded by the number in a header extension, and a
 * timer turns them into packets of status chunks and receive deltas. The fixture attaches one
 * stream, feeds numbers with arrival times and returns the feedback written by a tick. Numbers
 * already reported influence later feedback, so tests with several ticks depend on their order.
 * The last test drives the arrival map alone, with plain integers for numbers and times.
 */
#include <gtest/gtest.h>

#include "interceptor/twcc/arrival_time_map.hpp"
#include "interceptor/twcc/receiver.hpp"
#include "packets.hpp"

namespace zelko::interceptor::twcc {
namespace {

using namespace testing;
using wire::RunLengthChunk;
using wire::StatusVectorChunk;
using wire::SymbolSize;
using wire::SymbolTypeTcc;
constexpr auto kSmall = SymbolTypeTcc::PacketReceivedSmallDelta;
constexpr auto kLarge = SymbolTypeTcc::PacketReceivedLargeDelta;
constexpr auto kLost = SymbolTypeTcc::PacketNotReceived;
// Used both when attaching and when building packets; if the two differed, the receiver would not
// find the number.
constexpr std::uint8_t kExtId = 5;

// The transport number travels in two bytes, high byte first: 258 is sent as 1, 2. The RTP
// sequence number gets the same value.
InterceptorPacket twcc_rtp(std::uint32_t ssrc, std::uint16_t tseq, Instant now) {
  auto p = rtp(ssrc, tseq, now);
  auto& h = std::get<wire::RtpPacket>(p.message).header;
  h.set_extension(kExtId, wire::SharedBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(tseq >> 8),
                                                                      static_cast<std::uint8_t>(tseq)}));
  return p;
}

class TwccReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    twcc.attach_remote_stream({.ssrc = 1, .rtp_header_extensions = {{std::string(kTransportCcUri), kExtId}}});
  }
  // Feeds (sequence, ms after the first) and runs the tick 100 ms after the first packet.
  std::vector<wire::TransportLayerCc> feed_and_tick(
      std::vector<std::pair<std::uint16_t, std::int64_t>> arrivals) {
    // The first arrival should be at 0 ms, since the timer starts there and the tick below comes
    // at 100 ms.
    for (auto [s, ms] : arrivals) EXPECT_TRUE(twcc.handle_read(twcc_rtp(1, s, at_ms(ms))));
    EXPECT_EQ(drain_read(twcc).size(), arrivals.size());
    return tick(at_ms(100));
  }
  std::vector<wire::TransportLayerCc> tick(Instant now) {
    EXPECT_TRUE(twcc.handle_timeout(now));
    return rtcp_of<wire::TransportLayerCc>(drain_write(twcc));
  }
  TwccReceiverInterceptor twcc;
};

TEST_F(TwccReceiver, ThreePacketsTenMillisecondsApart) {
  auto fb = feed_and_tick({{1, 0}, {2, 10}, {3, 20}});
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].base_sequence_number, 1);
  EXPECT_EQ(fb[0].packet_status_count, 3);
  // Zero although t0 is an hour past the default Instant: reference times count from the first
  // arrival.
  EXPECT_EQ(fb[0].reference_time, 0u);
  EXPECT_EQ(fb[0].media_ssrc, 1u);
  EXPECT_EQ(fb[0].packet_chunks, (std::vector<wire::PacketStatusChunk>{RunLengthChunk{kSmall, 3}}));
  // Deltas are in microseconds, the first from the reference time and each later one from the
  // arrival before it.
  EXPECT_EQ(fb[0].recv_deltas, (std::vector<wire::RecvDelta>{{kSmall, 0}, {kSmall, 10000}, {kSmall, 10000}}));
  // Encoding must succeed too, which the comparisons above do not show.
  EXPECT_TRUE(wire::marshal_rtcp(std::vector<wire::RtcpPacket>{fb[0]}));
  EXPECT_EQ(twcc.poll_timeout(), at_ms(200));
  EXPECT_TRUE(tick(at_ms(200)).empty());  // nothing new
}

TEST_F(TwccReceiver, AGapBecomesAStatusVector) {
  auto fb = feed_and_tick({{1, 0}, {3, 10}});
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(
      fb[0].packet_chunks,
      (std::vector<wire::PacketStatusChunk>{StatusVectorChunk{SymbolSize::TwoBit, {kSmall, kLost, kSmall}}}));
  // A lost number has a status but no delta, hence two deltas for three statuses.
  EXPECT_EQ(fb[0].recv_deltas.size(), 2u);
}

TEST_F(TwccReceiver, HundredLostMakeVectorAndRuns) {
  auto fb = feed_and_tick({{1, 0}, {102, 10}});
  ASSERT_EQ(fb.size(), 1u);
  std::vector<SymbolTypeTcc> first{kSmall};
  // A one-bit vector holds 14 symbols: number 1 and the lost 2 to 14. That leaves 15 to 101 for
  // the run of 87 and 102 for the last chunk, and 14 + 87 + 1 = 102.
  first.insert(first.end(), 13, kLost);
  EXPECT_EQ(fb[0].packet_chunks,
            (std::vector<wire::PacketStatusChunk>{StatusVectorChunk{SymbolSize::OneBit, first},
                                                  RunLengthChunk{kLost, 87}, RunLengthChunk{kSmall, 1}}));
  EXPECT_EQ(fb[0].packet_status_count, 102);
}

TEST_F(TwccReceiver, LargeDeltasAndAGapTooLongForOnePacket) {
  // Feed by hand: the first tick comes after the 9 s gap.
  ASSERT_TRUE(twcc.handle_read(twcc_rtp(1, 1, at_ms(0))));
  ASSERT_TRUE(twcc.handle_read(twcc_rtp(1, 2, at_ms(300))));
  // A delta is a signed 16-bit count of 250 microsecond steps, at most about 8.19 s. A gap of 9 s
  // does not fit, so a second feedback packet with its own reference time is needed.
  ASSERT_TRUE(twcc.handle_read(twcc_rtp(1, 3, at_ms(9300))));
  drain_read(twcc);
  auto fb = tick(at_ms(9300));
  ASSERT_EQ(fb.size(), 2u);
  // 300 ms is beyond the 63.75 ms that a one-byte small delta can hold.
  EXPECT_EQ(fb[0].recv_deltas, (std::vector<wire::RecvDelta>{{kSmall, 0}, {kLarge, 300000}}));
  EXPECT_EQ(fb[0].packet_status_count, 2);
  EXPECT_EQ(fb[1].base_sequence_number, 3);
  // Steps of 64 ms, rounded down: 9300 / 64 gives 145, which is 9280 ms.
  EXPECT_EQ(fb[1].reference_time, 9300000u / 64000u);
  EXPECT_EQ(fb[1].fb_pkt_count, static_cast<std::uint8_t>(fb[0].fb_pkt_count + 1));
}

TEST_F(TwccReceiver, WrapsWithoutASpuriousGapAndKeepsTheFirstArrival) {
  // The second 0 is a duplicate. Its time of 30 ms must not replace 10 ms, or the last delta would
  // be 30000.
  auto fb = feed_and_tick({{65535, 0}, {0, 10}, {0, 30}});
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].base_sequence_number, 65535);
  EXPECT_EQ(fb[0].packet_status_count, 2);
  EXPECT_EQ(fb[0].recv_deltas, (std::vector<wire::RecvDelta>{{kSmall, 0}, {kSmall, 10000}}));
}

TEST_F(TwccReceiver, ALatePacketMovesTheWindowBack) {
  auto fb = feed_and_tick({{1, 0}, {3, 10}});
  ASSERT_EQ(fb.size(), 1u);
  // Number 2 was already reported lost. Its arrival moves the start of the next feedback back to
  // 2, so 3 is reported a second time.
  ASSERT_TRUE(twcc.handle_read(twcc_rtp(1, 2, at_ms(120))));
  ASSERT_TRUE(twcc.handle_read(twcc_rtp(1, 4, at_ms(130))));
  auto next = tick(at_ms(200));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].base_sequence_number, 2);
  EXPECT_EQ(next[0].packet_status_count, 3);  // 2, 3 again, 4
}

TEST_F(TwccReceiver, FeedbackEveryHundredMillisecondsFromARecordedPattern) {
  // 20 ms packet spacing with some jitter and every seventh packet lost.
  std::uint16_t seq = 0;
  int feedback = 0;
  std::size_t statuses = 0, deltas = 0;
  for (int ms = 0; ms < 1000; ms += 20) {
    const int jitter = (ms / 20) % 3;
    // Leaves out 6, 13, 20, 27, 34, 41 and 48, seven of the fifty numbers.
    if (seq % 7 != 6) {
      ASSERT_TRUE(twcc.handle_read(twcc_rtp(1, seq, at_ms(ms + jitter))));
    }
    ++seq;
    drain_read(twcc);
    // Looks one packet spacing ahead, so the tick runs before the packet that arrives on or just
    // after the due time is fed.
    if (auto due = twcc.poll_timeout(); due && *due <= at_ms(ms + 20)) {
      // Due times stay on a 100 ms grid from the first packet, whatever the jitter.
      EXPECT_EQ(*due, at_ms(100 * (feedback + 1)));
      auto fb = tick(*due);
      for (const auto& f : fb) {
        statuses += f.packet_status_count;
        deltas += f.recv_deltas.size();
      }
      feedback += 1;
    }
  }
  EXPECT_EQ(feedback, 10);
  // A number lost at the end of an interval, such as 34, can be reported only once a later one
  // arrives, and must still be counted once.
  EXPECT_EQ(statuses, 50u);  // every number once, lost ones included
  EXPECT_EQ(deltas, 43u);    // seven of fifty lost
}

TEST_F(TwccReceiver, IgnoresPacketsWithoutTheExtensionOnceDetached) {
  twcc.detach_remote_stream({.ssrc = 1});
  // This packet does carry the extension. It is ignored because its stream was never attached and
  // the only attached one is gone.
  ASSERT_TRUE(twcc.handle_read(twcc_rtp(2, 1, at_ms(0))));
  EXPECT_FALSE(twcc.poll_timeout());
  EXPECT_EQ(drain_read(twcc).size(), 1u);
}

TEST(ArrivalTimeMap, GrowsShrinksAndForgets) {
  ArrivalTimeMap m;
  m.add(10, 1);
  EXPECT_EQ(m.capacity(), 128u);
  m.add(300, 2);
  // 10 to 300 spans 291 numbers, and the capacity grows to the next power of two.
  EXPECT_EQ(m.capacity(), 512u);
  EXPECT_TRUE(m.has_received(10));
  EXPECT_FALSE(m.has_received(11));
  m.add(5, 3);
  EXPECT_EQ(m.begin(), 5);
  m.add(5 - 40000, 4);  // would hold more than 32768
  // A number too far behind is refused and changes nothing.
  EXPECT_EQ(m.begin(), 5);
  // The entries below 300 have times 3 and 1, neither later than the limit of 3, so both go. One
  // number is left and the capacity falls back to 128.
  m.remove_old(300, 3);
  EXPECT_EQ(m.begin(), 300);
  EXPECT_EQ(m.capacity(), 128u);
  m.add(300 + 40000, 5);
  // A number too far ahead is handled the other way round: it is taken, and the older entries are
  // forgotten to make room.
  EXPECT_EQ(m.begin(), 40300);
  EXPECT_FALSE(m.has_received(300));
}

}  // namespace
}  // namespace zelko::interceptor::twcc

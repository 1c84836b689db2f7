/*
 * Checks the numbers in sender and receiver reports against values worked out by hand. Packets are
 * fed with exact times and timestamps, handle_timeout plays the clock, and the reports are picked
 * from the write queue. Sender tests replace the wall clock so that NTP times are fixed. State
 * carries over from tick to tick within a test, so the order of feeding and ticking is part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include "interceptor/report/receiver.hpp"
#include "interceptor/report/sender.hpp"
#include "packets.hpp"

namespace zelko::interceptor::report {
namespace {

using namespace testing;

// 48000 units a second is 48 per millisecond, the base of the expected timestamps and jitter.
const StreamDescription kStream{.ssrc = 7, .clock_rate = 48000};

// 2020-01-01 00:00:00.25 UTC.
WallTime fixed_wall() {
  return WallTime{} + std::chrono::seconds(1577836800) + std::chrono::milliseconds(250);
}

TEST(SenderReports, ExtrapolateFromTheFirstPacketOfATimestamp) {
  int wall_reads = 0;
  SenderReportInterceptor sr({.wall_clock = [&] {
    ++wall_reads;
    return fixed_wall();
  }});
  sr.attach_local_stream(kStream);
  EXPECT_FALSE(sr.poll_timeout());
  ASSERT_TRUE(sr.handle_write(rtp(7, 10, at_ms(0), 1000, 20)));
  ASSERT_TRUE(sr.handle_write(rtp(7, 11, at_ms(100), 1000, 20)));  // same timestamp: no new reference
  ASSERT_TRUE(sr.handle_write(rtp(7, 9, at_ms(200), 5000, 20)));   // older: counted only
  // The wall clock is read when a reference is taken, and just the first packet took one.
  EXPECT_EQ(wall_reads, 1);
  EXPECT_EQ(drain_write(sr).size(), 3u);
  // The interval of one second starts at the first packet, not at attaching.
  EXPECT_EQ(sr.poll_timeout(), at_ms(1000));

  ASSERT_TRUE(sr.handle_timeout(at_ms(500)));  // not due yet
  EXPECT_TRUE(drain_write(sr).empty());
  ASSERT_TRUE(sr.handle_timeout(at_ms(1000)));
  auto reports = rtcp_of<wire::SenderReport>(drain_write(sr));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ssrc, 7u);
  EXPECT_EQ(reports[0].packet_count, 3u);
  // Three payloads of 20 bytes; headers are not counted.
  EXPECT_EQ(reports[0].octet_count, 60u);
  // One second has passed since the reference at 0 ms. Had the packet at 100 ms moved it, only 900
  // ms, or 43200 units, would be added.
  EXPECT_EQ(reports[0].rtp_time, 1000u + 48000u);
  // 1 s after the reference at 00:00:00.25: 00:00:01.25, a quarter second in the fraction.
  EXPECT_EQ(reports[0].ntp_time >> 32, 1577836800u + 2208988800u + 1u);
  // The low half counts in units of 1/2^32 second: 0.25 * 2^32 = 0x40000000.
  EXPECT_EQ(reports[0].ntp_time & 0xFFFFFFFF, 0x40000000u);
  EXPECT_EQ(sr.poll_timeout(), at_ms(2000));
}

TEST(SenderReports, HalfASecondAt48kHzAdds24000) {
  SenderReportInterceptor sr({.interval = std::chrono::milliseconds(500), .wall_clock = fixed_wall});
  sr.attach_local_stream(kStream);
  ASSERT_TRUE(sr.handle_write(rtp(7, 1, at_ms(0), 4294967000u)));
  ASSERT_TRUE(sr.handle_timeout(at_ms(500)));
  auto reports = rtcp_of<wire::SenderReport>(drain_write(sr));
  ASSERT_EQ(reports.size(), 1u);
  // The sum passes 2^32 and wraps to 23704, so the timestamp must be computed modulo 32 bits.
  EXPECT_EQ(reports[0].rtp_time, static_cast<std::uint32_t>(4294967000u + 24000u));
}

TEST(SenderReports, NothingForUnattachedOrSilentStreams) {
  SenderReportInterceptor sr({.wall_clock = fixed_wall});
  sr.attach_local_stream(kStream);
  // Stream 8 is not attached yet, so this packet passes through without starting a timer.
  ASSERT_TRUE(sr.handle_write(rtp(8, 1, at_ms(0))));
  EXPECT_FALSE(sr.poll_timeout());
  sr.attach_local_stream({.ssrc = 8, .clock_rate = 48000});
  ASSERT_TRUE(sr.handle_write(rtp(8, 2, at_ms(0))));
  drain_write(sr);
  ASSERT_TRUE(sr.handle_timeout(at_ms(1000)));
  auto reports = rtcp_of<wire::SenderReport>(drain_write(sr));
  ASSERT_EQ(reports.size(), 1u);  // stream 7 never sent
  EXPECT_EQ(reports[0].ssrc, 8u);
}

wire::ReceptionReport tick(ReceiverReportInterceptor& rr, Instant now) {
  EXPECT_TRUE(rr.handle_timeout(now));
  auto reports = rtcp_of<wire::ReceiverReport>(drain_write(rr));
  EXPECT_EQ(reports.size(), 1u);
  // The fallback keeps a missing report a plain test failure instead of a read past the end of an
  // empty vector.
  return reports.empty() ? wire::ReceptionReport{} : reports[0].reports.at(0);
}

TEST(ReceiverReports, CountLossAndTakeBackLatePackets) {
  ReceiverReportInterceptor rr;
  rr.attach_remote_stream(kStream);
  // Number 3 is missing. Timestamps step by 960 per number, which is exactly 20 ms at 48 kHz.
  for (std::uint16_t s : {1, 2, 4}) ASSERT_TRUE(rr.handle_read(rtp(7, s, at_ms(s * 20), s * 960)));
  EXPECT_EQ(drain_read(rr).size(), 3u);
  // The first packet came at 20 ms, so the first report is due a second after that.
  EXPECT_EQ(rr.poll_timeout(), at_ms(1020));
  auto b = tick(rr, at_ms(1020));
  EXPECT_EQ(b.ssrc, 7u);
  // One of four expected packets is lost, and the fraction is in 1/256: 256 / 4 = 64.
  EXPECT_EQ(b.fraction_lost, 64);
  EXPECT_EQ(b.total_lost, 1);
  EXPECT_EQ(b.last_sequence_number, 4u);
  // No sender report has arrived, so this and the delay stay zero.
  EXPECT_EQ(b.last_sender_report, 0u);
  EXPECT_EQ(b.delay, 0u);
  EXPECT_EQ(b.jitter, 0u);  // packets arrived exactly on their timestamps

  ASSERT_TRUE(rr.handle_read(rtp(7, 3, at_ms(1100), 3 * 960)));
  auto again = tick(rr, at_ms(2020));
  // The late packet takes the loss back from the running total. In this interval more arrived than
  // was newly expected, and the fraction stops at 0 instead of turning negative.
  EXPECT_EQ(again.total_lost, 0);
  EXPECT_EQ(again.fraction_lost, 0);
}

TEST(ReceiverReports, CountWrapsAndEchoTheSenderReport) {
  ReceiverReportInterceptor rr;
  rr.attach_remote_stream(kStream);
  ASSERT_TRUE(rr.handle_read(rtp(7, 65535, at_ms(0), 4294967000u)));
  ASSERT_TRUE(rr.handle_read(rtp(7, 0, at_ms(10), 200)));  // 496 units later, arrived 480 units later
  wire::SenderReport sr{.ssrc = 7, .ntp_time = 0x1122334455667788};
  ASSERT_TRUE(rr.handle_read(rtcp({sr}, at_ms(500))));
  auto b = tick(rr, at_ms(1000));
  // The wrap from 65535 to 0 adds one cycle in the upper 16 bits.
  EXPECT_EQ(b.last_sequence_number, 65536u);
  // The middle 32 bits of the 64-bit NTP time.
  EXPECT_EQ(b.last_sender_report, 0x33445566u);
  // In units of 1/65536 second, from the sender report at 500 ms to this tick at 1000 ms.
  EXPECT_EQ(b.delay, 32768u);  // half a second
  EXPECT_EQ(b.jitter, 1u);     // 16 / 16
}

TEST(ReceiverReports, KeepTheCadenceWithoutNewPackets) {
  ReceiverReportInterceptor rr;
  rr.attach_remote_stream(kStream);
  ASSERT_TRUE(rr.handle_read(rtp(7, 1, at_ms(0))));
  ASSERT_TRUE(rr.handle_read(rtp(7, 3, at_ms(20))));
  EXPECT_EQ(tick(rr, at_ms(1000)).total_lost, 1);
  EXPECT_EQ(rr.poll_timeout(), at_ms(2000));
  auto quiet = tick(rr, at_ms(2000));
  // The fraction covers the last interval alone, in which nothing was expected; the total keeps
  // the earlier loss.
  EXPECT_EQ(quiet.fraction_lost, 0);
  EXPECT_EQ(quiet.total_lost, 1);
  rr.detach_remote_stream(kStream);
  // Called directly because tick requires exactly one report, and a detached stream gives none.
  ASSERT_TRUE(rr.handle_timeout(at_ms(3000)));
  EXPECT_TRUE(drain_write(rr).empty());
}

TEST(ReceiverReports, CumulativeLossStopsAtTheLargestSigned24BitValue) {
  ReceiverReportInterceptor rr;
  rr.attach_remote_stream(kStream);
  std::uint16_t seq = 0;
  ASSERT_TRUE(rr.handle_read(rtp(7, seq, at_ms(0))));
  // Each tick follows a jump of 32767 numbers, nearly all of them lost.
  wire::ReceptionReport last;
  // Each round loses 32766 packets, so the total would pass 8388607 in round 257; the remaining
  // rounds show that it stays there and does not wrap. 32767 is the largest jump that a 16-bit
  // difference still reads as forward.
  for (int i = 1; i <= 300; ++i) {
    seq = static_cast<std::uint16_t>(seq + 32767);
    ASSERT_TRUE(rr.handle_read(rtp(7, seq, at_ms(i * 1000 - 10))));
    last = tick(rr, at_ms(i * 1000));
  }
  EXPECT_EQ(last.total_lost, wire::kMaxTotalLost);
}

}  // namespace
}  // namespace zelko::interceptor::report

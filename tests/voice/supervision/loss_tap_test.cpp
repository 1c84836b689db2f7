/*
 * Feeds hand-made RTP and RTCP packets to a loss tap and checks both what it stores and what it
 * lets through. Tap and test share one LossRecord: the report blocks of incoming packets go into a
 * ring of four entries, next to a running count and the fraction of the newest block. Packets
 * given to handle_read come back from poll_read and those given to handle_write from poll_write,
 * in the order they went in. Outgoing reports leave the record alone. The last test checks the
 * slot and name under which the tap is registered.
 */
#include "voice/supervision/loss_tap.hpp"

#include <gtest/gtest.h>

namespace zelko::voice::rtcp {
namespace {

using interceptor::InterceptorPacket;
using interceptor::RtcpList;

wire::ReceptionReport block(std::int32_t lost, std::uint32_t highest, std::uint8_t fraction) {
  wire::ReceptionReport r;
  r.ssrc = 0x1234;
  r.total_lost = lost;
  r.last_sequence_number = highest;
  r.fraction_lost = fraction;
  return r;
}

InterceptorPacket rtcp_packet(RtcpList list) {
  // No check here depends on the time, so a default Instant will do.
  return interceptor::made_packet(std::move(list), wire::Instant{});
}

TEST(LossTapTest, RecordsReportBlocksOfReceiverAndSenderReports) {
  auto record = std::make_shared<LossRecord>();
  LossTap tap(record);
  wire::ReceiverReport rr;
  rr.reports = {block(1, 100, 10), block(2, 200, 20)};
  wire::SenderReport sr_empty;
  wire::SenderReport sr;
  sr.reports = {block(3, 300, 30)};
  // One packet with three RTCP parts: the empty sender report and the goodbye carry no blocks, so
  // the count is 2.
  ASSERT_TRUE(tap.handle_read(rtcp_packet({rr, sr_empty, wire::Goodbye{}})));
  EXPECT_EQ(record->count.load(), 2u);
  EXPECT_EQ(record->fraction_lost.load(), 20u);
  ASSERT_TRUE(tap.handle_read(rtcp_packet({sr})));
  // The count runs on across packets, and a sender report's block is stored like a receiver's,
  // here as the third entry at index 2.
  EXPECT_EQ(record->count.load(), 3u);
  EXPECT_EQ(LossRecord::lost_of(record->reports[2].load()), 3);
  EXPECT_EQ(LossRecord::highest_seq_of(record->reports[2].load()), 300u);

  // The ring keeps the last four blocks; the fifth lands at index 0.
  wire::ReceiverReport two;
  two.reports = {block(4, 400, 40), block(5, 500, 50)};
  // The count goes from 3 to 5 and is not wrapped itself. Block 4 takes index 3 and block 5 takes
  // 4 mod 4 = 0, replacing 100, while index 1 still holds 200.
  ASSERT_TRUE(tap.handle_read(rtcp_packet({two})));
  EXPECT_EQ(record->count.load(), 5u);
  EXPECT_EQ(LossRecord::highest_seq_of(record->reports[0].load()), 500u);
  EXPECT_EQ(LossRecord::highest_seq_of(record->reports[1].load()), 200u);
  EXPECT_EQ(record->fraction_lost.load(), 50u);
}

TEST(LossTapTest, NegativeCumulativeLossKeepsItsSign) {
  // Duplicates make the friend's count negative; read unsigned it would look like total loss.
  auto record = std::make_shared<LossRecord>();
  LossTap tap(record);
  wire::ReceiverReport rr;
  rr.reports = {block(-3, 0x00010005, 0)};
  ASSERT_TRUE(tap.handle_read(rtcp_packet({rr})));
  const auto entry = record->reports[0].load();
  EXPECT_EQ(LossRecord::lost_of(entry), -3);
  // An entry packs the loss into the upper 32 bits and the highest sequence number into the lower
  // 32. -3 is 0xFFFFFFFD in two's complement, and its sign must not spill into the sequence half.
  EXPECT_EQ(entry >> 32, 0xFFFFFFFDu);
  EXPECT_EQ(LossRecord::highest_seq_of(entry), 0x00010005u);

  // Straight from the wire: a 24-bit field of 0xFFFFFE reads as -2.
  const std::vector<std::uint8_t> bytes = {0x81, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0x40, 0xFF, 0xFF, 0xFE,
                                           0,    0,   0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0};
  auto parsed = wire::parse_rtcp(bytes);
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_TRUE(tap.handle_read(rtcp_packet(*parsed)));
  // The sign has to be extended from 24 bits: 0xFFFFFE - 0x1000000 = -2, where a plain widening
  // would give 16,777,214. Index 1, because the first packet filled index 0.
  EXPECT_EQ(LossRecord::lost_of(record->reports[1].load()), -2);
  EXPECT_EQ(record->fraction_lost.load(), 0x40u);
}

TEST(LossTapTest, PassesEveryPacketUnchangedAndInOrder) {
  auto record = std::make_shared<LossRecord>();
  LossTap tap(record);
  EXPECT_FALSE(tap.poll_read().has_value());
  EXPECT_FALSE(tap.poll_write().has_value());

  wire::RtpPacket rtp;
  rtp.header.sequence_number = 7;
  ASSERT_TRUE(tap.handle_read(interceptor::made_packet(rtp, wire::Instant{})));
  wire::ReceiverReport rr;
  rr.reports = {block(1, 1, 1)};
  // Both packets are queued before the first poll, so a tap that held one packet or sorted by kind
  // would fail below.
  ASSERT_TRUE(tap.handle_read(rtcp_packet({rr})));
  auto first = tap.poll_read();
  ASSERT_TRUE(first && first->rtp());
  EXPECT_EQ(*first->rtp(), rtp);
  auto second = tap.poll_read();
  ASSERT_TRUE(second && second->rtcp());
  EXPECT_EQ(std::get<wire::ReceiverReport>(second->rtcp()->front()), rr);
  EXPECT_FALSE(tap.poll_read().has_value());
  EXPECT_EQ(record->count.load(), 1u);  // the RTP packet left the record alone

  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    wire::RtpPacket out;
    out.header.sequence_number = seq;
    ASSERT_TRUE(tap.handle_write(interceptor::made_packet(out, wire::Instant{})));
  }
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    auto p = tap.poll_write();
    ASSERT_TRUE(p && p->rtp());
    EXPECT_EQ(p->rtp()->header.sequence_number, seq);
  }
  ASSERT_TRUE(tap.handle_write(rtcp_packet({rr})));
  ASSERT_TRUE(tap.poll_write().has_value());
  EXPECT_FALSE(tap.poll_write().has_value());
  EXPECT_FALSE(tap.poll_timeout().has_value());
  EXPECT_EQ(record->count.load(), 1u);  // outgoing reports are ours, not the friend's
}

TEST(LossTapTest, RegistersAfterEveryBuiltInSlot) {
  auto registry = register_loss_tap(interceptor::InterceptorRegistry{}, std::make_shared<LossRecord>());
  ASSERT_EQ(registry.names().size(), 1u);
  const auto& [slot, name] = *registry.names().begin();
  EXPECT_EQ(slot.value(), 14000u);
  // The exact number above pins the slot; this comparison also fails if the jitter buffer's slot
  // ever moves up to it.
  EXPECT_GT(slot, interceptor::InterceptorSlot(interceptor::SlotName::JitterBuffer));
  EXPECT_EQ(name, "LossTap");
}

}  // namespace
}  // namespace zelko::voice::rtcp

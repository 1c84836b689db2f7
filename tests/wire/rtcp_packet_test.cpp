/*
 * Checks the RTCP codec from both sides: fixed byte arrays pin the wire layout, and packets sent
 * through marshal_all and parse_rtcp must survive the round trip. marshal_all turns a list of
 * packets into one compound buffer, and parse_rtcp returns them in the same order as variants,
 * from which the tests take the expected type. Malformed input must fail as a whole. The last test
 * covers packing lost sequence numbers into the pairs that a generic NACK carries.
 */
#include "wire/rtcp_packet.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records a test failure and returns an empty buffer when encoding fails, so the caller goes on
// without reading a missing value.
Bytes marshal_all(std::vector<RtcpPacket> packets) {
  auto r = marshal_rtcp(std::span<const RtcpPacket>(packets));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Bytes{};
}

TEST(RtcpPacket, ReadsReceiverReportWithNegativeCumulativeLoss) {
  const Bytes d = {
      0x81, 0xC9, 0x00, 0x07,  // RR, one block, 7 words
      0x00, 0x00, 0x00, 0x01,  // reporter
      0x00, 0x00, 0x00, 0x02,  // source
      0x40, 0xFF, 0xFF, 0xFE,  // fraction 64, cumulative lost -2
      0x00, 0x01, 0x00, 0x05,  // extended highest sequence 65541
      0x00, 0x00, 0x00, 0x10,  // jitter
      0x12, 0x34, 0x56, 0x78,  // LSR
      0x00, 0x01, 0x00, 0x00,  // DLSR
  };
  auto r = parse_rtcp(d);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const auto& rr = std::get<ReceiverReport>((*r)[0]);
  EXPECT_EQ(rr.ssrc, 1u);
  ASSERT_EQ(rr.reports.size(), 1u);
  const auto& b = rr.reports[0];
  EXPECT_EQ(b.ssrc, 2u);
  EXPECT_EQ(b.fraction_lost, 64);
  // The field is signed 24-bit: 0xFFFFFE minus 0x1000000 is -2.
  EXPECT_EQ(b.total_lost, -2);
  EXPECT_EQ(b.last_sequence_number, 65541u);
  EXPECT_EQ(b.jitter, 16u);
  EXPECT_EQ(b.last_sender_report, 0x12345678u);
  EXPECT_EQ(b.delay, 65536u);
  EXPECT_EQ(marshal_all({rr}), d);
}

// Both inputs lie outside the field and their low 24 bits are zero, so cutting them off instead of
// clamping would read back as 0.
TEST(RtcpPacket, ClampsCumulativeLossToTheSigned24BitRange) {
  ReceiverReport rr;
  rr.reports.push_back({.ssrc = 1, .total_lost = 0x1000000});
  rr.reports.push_back({.ssrc = 2, .total_lost = -0x1000000});
  auto back = parse_rtcp(marshal_all({rr}));
  ASSERT_TRUE(back);
  const auto& got = std::get<ReceiverReport>((*back)[0]);
  EXPECT_EQ(got.reports[0].total_lost, kMaxTotalLost);
  EXPECT_EQ(got.reports[1].total_lost, kMinTotalLost);
}

TEST(RtcpPacket, RoundTripsACompoundOfEveryKind) {
  SenderReport sr{
      .ssrc = 9, .ntp_time = 0x0102030405060708, .rtp_time = 77, .packet_count = 3, .octet_count = 300};
  sr.reports.push_back({.ssrc = 5, .fraction_lost = 1, .total_lost = 2, .last_sequence_number = 3});
  sr.profile_extensions = {1, 2, 3, 4};
  SourceDescription sdes{{{.source = 9, .items = {{SdesType::Cname, "abc"}, {SdesType::Tool, "zelko"}}},
                          {.source = 10, .items = {}}}};
  Goodbye bye{{9, 10}, "done"};
  TransportLayerNack nack{.sender_ssrc = 1, .media_ssrc = 2, .nacks = {{102, 0x0005}, {400, 0}}};
  PictureLossIndication pli{1, 2};
  // Three packets are reported: two by the run-length chunk and one by the status vector, with one
  // delta for each.
  TransportLayerCc cc{.sender_ssrc = 1,
                      .media_ssrc = 2,
                      .base_sequence_number = 1,
                      .packet_status_count = 3,
                      .reference_time = 0x123456,
                      .fb_pkt_count = 7};
  cc.packet_chunks = {RunLengthChunk{SymbolTypeTcc::PacketReceivedSmallDelta, 2},
                      StatusVectorChunk{SymbolSize::TwoBit, {SymbolTypeTcc::PacketReceivedLargeDelta}}};
  // Deltas are in microseconds and travel in steps of 250: 63750 is 255 steps, the most one byte
  // holds, and -8192000 is -32768 steps, the least a signed 16-bit value holds.
  cc.recv_deltas = {{SymbolTypeTcc::PacketReceivedSmallDelta, 0},
                    {SymbolTypeTcc::PacketReceivedSmallDelta, 63750},
                    {SymbolTypeTcc::PacketReceivedLargeDelta, -8192000}};
  // Payload type 204 comes back raw, so the bytes include the header; length 2 means 3 words, the
  // 12 bytes given.
  RawRtcpPacket app{{0x80, 204, 0x00, 0x02, 0, 0, 0, 1, 'n', 'a', 'm', 'e'}};
  std::vector<RtcpPacket> all = {sr, ReceiverReport{.ssrc = 4}, sdes, bye, nack, pli, cc, app};
  auto bytes = marshal_all(all);
  ASSERT_EQ(bytes.size() % 4, 0u);
  auto back = parse_rtcp(bytes);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == 6) continue;  // the status vector comes back padded to 7 symbols
    EXPECT_EQ((*back)[i], all[i]) << i;
  }
  const auto& cc_back = std::get<TransportLayerCc>((*back)[6]);
  // The padding symbols must add no deltas, as only three packets are counted.
  EXPECT_EQ(cc_back.recv_deltas, cc.recv_deltas);
  EXPECT_EQ(cc_back.reference_time, 0x123456u);
  EXPECT_EQ(marshal_all(*back), bytes);
}

TEST(RtcpPacket, WritesGenericNackAsRfc4585Says) {
  TransportLayerNack nack{.sender_ssrc = 0x01020304, .media_ssrc = 0x05060708, .nacks = {{11, 0}}};
  EXPECT_EQ(marshal_all({nack}),
            (Bytes{0x81, 205, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x0B, 0x00, 0x00}));
}

TEST(RtcpPacket, WritesTwccFeedbackForThreePacketsTenMillisecondsApart) {
  TransportLayerCc cc{.sender_ssrc = 1, .media_ssrc = 2, .base_sequence_number = 1, .packet_status_count = 3};
  cc.packet_chunks = {RunLengthChunk{SymbolTypeTcc::PacketReceivedSmallDelta, 3}};
  cc.recv_deltas = {{SymbolTypeTcc::PacketReceivedSmallDelta, 0},
                    {SymbolTypeTcc::PacketReceivedSmallDelta, 10000},
                    {SymbolTypeTcc::PacketReceivedSmallDelta, 10000}};
  // 16 fixed bytes, one chunk 0x2003, deltas 0, 40, 40, then one byte of RTCP padding.
  EXPECT_EQ(marshal_all({cc}), (Bytes{0xAF, 205, 0, 6, 0, 0, 0,    1,    0, 0,  0,  2, 0, 1,
                                      0,    3,   0, 0, 0, 0, 0x20, 0x03, 0, 40, 40, 0, 0, 3}));
}

TEST(RtcpPacket, KeepsUnknownFeedbackFormatsRaw) {
  const Bytes remb = {0x8F, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0};
  auto r = parse_rtcp(remb);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<RawRtcpPacket>((*r)[0]));
  EXPECT_EQ(marshal_all(*r), remb);
}

TEST(RtcpPacket, RejectsEveryMalformedLength) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Many cases declare more than they hold: "rr blocks" announces one block with no room for it,
  // and "twcc deltas" needs three delta bytes for chunk 0x2003 but has two. Empty input is an
  // error, not an empty list, and in the last case a valid first packet does not save the
  // compound.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", {0x80, 201, 0}},
      {"version", {0x40, 201, 0, 1, 0, 0, 0, 1}},
      {"length past end", {0x80, 201, 0, 2, 0, 0, 0, 1}},
      {"trailing bytes", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80}},
      {"rr blocks", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"sr fixed part", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"padding zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding too long", {0xA0, 201, 0, 1, 0, 0, 0, 5}},
      {"sdes no end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 4, 'a', 'b'}},
      {"sdes item long", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"bye sources", {0x82, 203, 0, 1, 0, 0, 0, 1}},
      {"bye reason", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}},
      {"nack no media", {0x81, 205, 0, 1, 0, 0, 0, 1}},
      {"pli long", {0x81, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"twcc fixed", {0x8F, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"twcc chunks", {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"twcc deltas", {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0x20, 0x03, 0, 0}},
      {"twcc reserved", {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x01, 0, 0}},
      {"bad second packet", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 201, 0, 5, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_rtcp(c.bytes)) << c.what;
}

TEST(NackPairs, PackNumbersAsTheGeneratorNeeds) {
  using V = std::vector<std::uint16_t>;
  auto pairs = [](V v) { return nack_pairs_from_sequence_numbers(v); };
  EXPECT_EQ(pairs({11}), (std::vector<NackPair>{{11, 0}}));
  EXPECT_EQ(pairs({10, 11}), (std::vector<NackPair>{{10, 1}}));
  EXPECT_EQ(pairs({102, 103, 105}), (std::vector<NackPair>{{102, 0x0005}}));
  // Bit n of the mask stands for first + n + 1, so a pair reaches 16 past its first number. From
  // 1, 17 sets bit 15 (0x8000) and 18 needs a new pair.
  EXPECT_EQ(pairs({1, 17, 18}), (std::vector<NackPair>{{1, 0x8000}, {18, 0}}));
  // Packing starts a new pair at the wrap, while packet_list below does step from 65535 to 0.
  EXPECT_EQ(pairs({65535, 0}), (std::vector<NackPair>{{65535, 0}, {0, 0}}));
  // A repeated number is dropped and sets no bit.
  EXPECT_EQ(pairs({5, 5, 6}), (std::vector<NackPair>{{5, 1}}));
  EXPECT_EQ((NackPair{102, 0x0005}.packet_list()), (V{102, 103, 105}));
  EXPECT_EQ((NackPair{65535, 1}.packet_list()), (V{65535, 0}));
}

}  // namespace
}  // namespace zelko::wire

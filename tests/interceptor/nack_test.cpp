/*
 * Tests both ends of NACK-based retransmission: the log that finds gaps, the generator that asks
 * for them and the responder that sends stored packets again. The fixtures push packets in, move
 * time by calling handle_timeout or by stamping the packet, and drain the queues so that each
 * check sees new output alone. Streams must be attached before their packets are fed, since
 * neither side serves a stream it has not been told about.
 */
#include <gtest/gtest.h>

#include "interceptor/nack/generator.hpp"
#include "interceptor/nack/receive_log.hpp"
#include "interceptor/nack/responder.hpp"
#include "packets.hpp"

namespace zelko::interceptor::nack {
namespace {

using namespace testing;
using Seqs = std::vector<std::uint16_t>;

// The entry with an empty parameter is what turns tracking on; a stream offering just nack with
// pli is not tracked, as a generator test below shows.
const StreamDescription kNackStream{.ssrc = 3, .clock_rate = 48000, .rtcp_feedback = {{"nack", ""}}};

// The log is used without checking create, so size must be one it accepts. held_back leaves that
// many of the newest numbers out of the answer.
Seqs missing_after(Seqs arrivals, std::uint16_t held_back = 0, std::uint16_t size = 512) {
  auto log = ReceiveLog::create(size);
  for (auto s : arrivals) log->add(s);
  return log->missing(held_back);
}

Seqs range(std::uint16_t from, std::uint16_t to) {
  Seqs v;
  // The counter is wider than the numbers: with to at 65535 a 16-bit one would wrap to 0 and the
  // loop would not end.
  for (std::uint32_t s = from; s <= to; ++s) v.push_back(static_cast<std::uint16_t>(s));
  return v;
}

TEST(ReceiveLog, FindsWhatIsMissing) {
  EXPECT_EQ(missing_after({5}), Seqs{});
  EXPECT_EQ(missing_after({9, 10, 12}), Seqs{11});
  EXPECT_EQ(missing_after({9, 12}), (Seqs{10, 11}));
  EXPECT_EQ(missing_after({9, 11, 12, 10}), Seqs{});
  EXPECT_EQ(missing_after({9, 11, 11, 12}), Seqs{10});
  EXPECT_EQ(missing_after({65534, 65535, 1}), Seqs{0});
  EXPECT_EQ(missing_after({65534, 1}), (Seqs{65535, 0}));
  EXPECT_EQ(missing_after({1, 3, 6}, 2), (Seqs{2, 4}));  // 5 is held back
  // 500 is not a power of two; 32 is one and is refused all the same.
  EXPECT_FALSE(ReceiveLog::create(500));
  EXPECT_FALSE(ReceiveLog::create(32));
}

TEST(ReceiveLog, AJumpBeyondTheWindowForgetsOlderGaps) {
  Seqs in = range(0, 1000);
  in.push_back(1600);
  // The window holds 512 numbers ending at 1600, so it starts at 1089. 1001 to 1088 never arrived
  // either but have fallen out of it.
  EXPECT_EQ(missing_after(in), range(1089, 1599));
}

TEST(ReceiveLog, IgnoresNumbersAWholeWindowBehind) {
  // 100 and 612 share a bit; the stale 100 must not mark 612 received.
  Seqs in = range(90, 99);
  in.push_back(700);
  // 600 behind the newest number, beyond the window of 512, so it has to be dropped before any bit
  // is set.
  in.push_back(100);
  auto missing = missing_after(in, 0, 512);
  EXPECT_NE(std::find(missing.begin(), missing.end(), 612), missing.end());
}

class Generator : public ::testing::Test {
 protected:
  void SetUp() override { gen.attach_remote_stream(kNackStream); }
  std::vector<wire::TransportLayerNack> feed_and_tick(Seqs arrivals, Instant when) {
    for (auto s : arrivals) EXPECT_TRUE(gen.handle_read(rtp(3, s, at_ms(0))));
    // Empties the read side, where the fed packets are passed on unchanged in number; the requests
    // are taken from the write side.
    drain_read(gen);
    EXPECT_TRUE(gen.handle_timeout(when));
    return rtcp_of<wire::TransportLayerNack>(drain_write(gen));
  }
  NackGeneratorInterceptor gen;
};

TEST_F(Generator, AsksEveryIntervalUntilThePacketArrives) {
  // No timer runs before the first packet.
  EXPECT_FALSE(gen.poll_timeout());
  auto first = feed_and_tick({9, 10, 12}, at_ms(100));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].media_ssrc, 3u);
  EXPECT_EQ(first[0].sender_ssrc, gen.sender_ssrc());
  // One pair names a first number and a mask for the 16 after it; an empty mask asks for 11 alone.
  EXPECT_EQ(first[0].nacks, (std::vector<wire::NackPair>{{11, 0}}));
  EXPECT_EQ(gen.poll_timeout(), at_ms(200));
  // No new arrivals are needed for a repeat: 11 is still missing, so it is asked for again.
  EXPECT_EQ(feed_and_tick({}, at_ms(200)).size(), 1u);
  EXPECT_TRUE(feed_and_tick({11}, at_ms(300)).empty());
}

TEST_F(Generator, StopsAtTheRequestLimit) {
  NackGeneratorInterceptor limited({.nack_limit = 3});
  limited.attach_remote_stream(kNackStream);
  for (std::uint16_t s : {1, 3}) ASSERT_TRUE(limited.handle_read(rtp(3, s, at_ms(0))));
  int sent = 0;
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(limited.handle_timeout(at_ms(100 * i)));
    sent += static_cast<int>(rtcp_of<wire::TransportLayerNack>(drain_write(limited)).size());
  }
  // Number 2 is missing throughout. Six ticks pass, but the limit of 3 counts requests for the
  // same number, so the last three ticks stay silent.
  EXPECT_EQ(sent, 3);
}

TEST_F(Generator, TracksOnlyStreamsThatAcceptNack) {
  NackGeneratorInterceptor g;
  g.attach_remote_stream({.ssrc = 4, .rtcp_feedback = {{"nack", "pli"}}});
  // The gap from 2 to 4 would start the timer on a tracked stream.
  for (std::uint16_t s : {1, 5}) ASSERT_TRUE(g.handle_read(rtp(4, s, at_ms(0))));
  EXPECT_EQ(drain_read(g).size(), 2u);
  EXPECT_FALSE(g.poll_timeout());
}

class Responder : public ::testing::Test {
 protected:
  // The timestamp equals the sequence number, so a resent packet can be traced to its original
  // even when it carries a new number.
  void send(std::uint16_t from, std::uint16_t to) {
    for (std::uint32_t s = from; s <= to; ++s)
      ASSERT_TRUE(res.handle_write(rtp(3, static_cast<std::uint16_t>(s), at_ms(0), s)));
    // Takes the originals out, leaving later drains with resent packets alone.
    drain_write(res);
  }
  // Also checks that the NACK itself still reaches the reader, and that each copy is marked as
  // resent and carries the NACK's time of 50 ms, not the original's 0.
  std::vector<wire::RtpPacket> nack(std::vector<wire::NackPair> pairs, std::uint32_t media = 3) {
    EXPECT_TRUE(res.handle_read(
        rtcp({wire::TransportLayerNack{.sender_ssrc = 9, .media_ssrc = media, .nacks = pairs}}, at_ms(50))));
    EXPECT_EQ(drain_read(res).size(), 1u);
    std::vector<wire::RtpPacket> out;
    for (auto& p : drain_write(res)) {
      EXPECT_EQ(p.attributes.size(), 1u);
      EXPECT_EQ(p.attributes[0].kind, kResentAttributeKind);
      EXPECT_EQ(p.now, at_ms(50));
      out.push_back(*p.rtp());
    }
    return out;
  }
  static Seqs seqs(const std::vector<wire::RtpPacket>& v) {
    Seqs out;
    for (const auto& p : v) out.push_back(p.header.sequence_number);
    return out;
  }
  NackResponderInterceptor res;
};

TEST_F(Responder, ResendsExactCopiesInNackOrder) {
  res.attach_local_stream(kNackStream);
  send(100, 110);
  // Mask 0x0005 has bits 0 and 2 set, which stand for 102 + 1 and 102 + 3; 104 is not asked for.
  auto resent = nack({{102, 0x0005}});
  EXPECT_EQ(seqs(resent), (Seqs{102, 103, 105}));
  EXPECT_EQ(resent[0].header.ssrc, 3u);
  EXPECT_EQ(resent[0].payload.size(), 10u);
  // A number asked for twice in one NACK is sent twice.
  EXPECT_EQ(seqs(nack({{104, 0}, {104, 0}})), (Seqs{104, 104}));
  EXPECT_TRUE(nack({{111, 0}}).empty());
  EXPECT_TRUE(nack({{104, 0}}, 4).empty());
}

// Wrapped packets go out under their own SSRC and payload type with their own numbering from 0.
// The original number is put before the payload in two bytes, high byte first: 100 gives 0, 100,
// and 10 bytes become 12. The timestamp stays that of the original.
TEST_F(Responder, WrapsRetransmissionsWhenConfigured) {
  auto d = kNackStream;
  d.rtx_ssrc = 5000;
  d.rtx_payload_type = 97;
  res.attach_local_stream(d);
  send(100, 101);
  auto resent = nack({{100, 0x0001}});
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0].header.sequence_number, 0);
  EXPECT_EQ(resent[1].header.sequence_number, 1);
  EXPECT_EQ(resent[0].header.ssrc, 5000u);
  EXPECT_EQ(resent[0].header.payload_type, 97);
  ASSERT_EQ(resent[0].payload.size(), 12u);
  EXPECT_EQ(resent[0].payload[0], 0);
  EXPECT_EQ(resent[0].payload[1], 100);
  EXPECT_EQ(resent[1].header.timestamp, 101u);
}

TEST_F(Responder, AnswersOnlyTheLastWindow) {
  res.attach_local_stream(kNackStream);
  send(0, 2000);
  EXPECT_TRUE(nack({{976, 0}}).empty());  // 1024 behind 2000
  // 1023 behind 2000 and so the oldest of the 1024 packets still held.
  EXPECT_EQ(seqs(nack({{977, 0}})), Seqs{977});
  // A late packet a whole buffer behind must not take the slot of 1977.
  ASSERT_TRUE(res.handle_write(rtp(3, 953, at_ms(0))));
  drain_write(res);
  // 1977 - 953 = 1024, so the two numbers share a slot.
  EXPECT_EQ(seqs(nack({{1977, 0}})), Seqs{1977});
}

TEST_F(Responder, LeavesStreamsWithoutNackAlone) {
  // kNackStream does accept NACK, so it is the size of 1000 that leaves the stream unserved here:
  // packets still pass, but a request brings nothing back.
  NackResponderInterceptor odd({.size = 1000});
  odd.attach_local_stream(kNackStream);
  ASSERT_TRUE(odd.handle_write(rtp(3, 1, at_ms(0))));
  drain_write(odd);
  ASSERT_TRUE(
      odd.handle_read(rtcp({wire::TransportLayerNack{.media_ssrc = 3, .nacks = {{1, 0}}}}, at_ms(1))));
  EXPECT_TRUE(drain_write(odd).empty());
}

}  // namespace
}  // namespace zelko::interceptor::nack

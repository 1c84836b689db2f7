#include "voice/media/track_reader.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zelko::voice::engine {
namespace {

using audio::packet::AudioPacket;
using Bytes = std::vector<std::uint8_t>;

TEST(TimestampNumberingTest, FramesFromTimestamps) {
  struct Step {
    std::uint32_t ts;
    std::uint16_t seq;
  };
  const Step steps[] = {
      {0, 0},
      {480, 1},
      {960, 2},                                         // one frame each
      {2400, 5},                                        // 1440 later: +3
      {3119, 6},                                        // +719 rounds to one frame
      {3839, 8},                                        // +720 is a frame and a half: two
      {3359, 7},                                        // 480 older: one back, reference kept
      {4319, 9},                                        // numbered from the newest timestamp
      {4319u - 480u * 3, 6},                            // older again
      {0xFFFFFFFFu, static_cast<std::uint16_t>(9 - 9)}  // far older (signed difference): back by 9
  };
  TimestampNumbering n;
  for (const auto& s : steps) EXPECT_EQ(n.number(s.ts), s.seq) << s.ts;

  TimestampNumbering wrap;
  EXPECT_EQ(wrap.number(0xFFFFFF00u), 0);
  EXPECT_EQ(wrap.number(0xFFFFFF00u + 480u), 1);  // across the 32-bit wrap
}

// A friend's 2.5 and 5 ms packets: every packet that moved on gets a number of its own
// (the audio layer plays a packet shorter than a frame as one frame), none a repeat.
TEST(TimestampNumberingTest, PacketsShorterThanAFrameEachMoveOne) {
  struct Step {
    std::uint32_t ts;
    std::uint16_t seq;
  };
  const Step steps[] = {
      {0, 0},
      {120, 1},  // 2.5 ms later
      {240, 2},
      {480, 3},                                     // 5 ms
      {480, 3},                                     // the same timestamp again is the same packet
      {360, 2},                                     // 2.5 ms older: one back
      {720, 4},                                     // from the newest again
      {1200, 5},                                    // a whole frame
      {static_cast<std::uint32_t>(1200 - 239), 4},  // just under half a frame older
  };
  TimestampNumbering n;
  for (const auto& s : steps) EXPECT_EQ(n.number(s.ts), s.seq) << s.ts;
}

TEST(LossTrackerTest, MissingLateAndLost) {
  LossTracker t;
  EXPECT_EQ(t.on_seq(1).lost, 0u);
  EXPECT_EQ(t.on_seq(4).lost, 0u);  // 2 and 3 missing
  auto late = t.on_seq(2);
  EXPECT_TRUE(late.late);
  EXPECT_FALSE(t.on_seq(2).late);  // only once
  EXPECT_FALSE(t.on_seq(4).late);  // a repeat of the newest: nothing
  std::uint64_t lost = 0;
  for (std::uint16_t s = 5; s <= 53; ++s) lost += t.on_seq(s).lost;
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(t.on_seq(54).lost, 1u);  // 3 is 51 behind: given up
  EXPECT_FALSE(t.on_seq(3).late);    // too late to count

  LossTracker jump;
  jump.on_seq(1000);
  EXPECT_EQ(jump.on_seq(1100).lost, 49u);  // 99 skipped: 50 recorded, 49 lost at once
  std::uint64_t later = 0;
  for (std::uint16_t s = 1101; s <= 1200; ++s) later += jump.on_seq(s).lost;
  EXPECT_EQ(later, 50u);

  LossTracker wrap;
  wrap.on_seq(65535);
  EXPECT_EQ(wrap.on_seq(1).lost, 0u);  // 0 missing across the wrap
  EXPECT_TRUE(wrap.on_seq(0).late);
}

struct ReaderFixture {
  std::shared_ptr<RxCounters> rx = std::make_shared<RxCounters>();
  std::shared_ptr<reopen::RingSlot> slot = std::make_shared<reopen::RingSlot>();
  int first_audio = 0;
  TrackReader reader{UserId(7), rx, slot, [this] { ++first_audio; }};
  audio::packet::PacketConsumer ring;

  void open_ring() {
    auto [p, c] = new_packet_ring();
    slot->put(std::move(p));
    ring = std::move(c);
  }
  std::vector<AudioPacket> drain() {
    std::vector<AudioPacket> out;
    AudioPacket p;
    while (ring.pop(p)) out.push_back(p);
    return out;
  }
};

wire::RtpPacket rtp(std::uint16_t seq, std::uint32_t ts, std::uint8_t pt, Bytes payload,
                    std::uint32_t ssrc = 1) {
  wire::RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.payload_type = pt;
  p.payload = wire::SharedBytes(std::move(payload));
  return p;
}

// A redundant payload holding frames 5 and 9 (2400 and 480 back) before the primary.
Bytes red_payload(Bytes older, Bytes newer, Bytes primary) {
  const red::RedBlock blocks[] = {{older, 2400}, {newer, 480}};
  Bytes out;
  red::build(111, primary, blocks, out);
  return out;
}

TEST(TrackReaderTest, PacketsBeforeTheRingAreDroppedThenWritten) {
  ReaderFixture f;
  f.reader.on_rtp(rtp(100, 0, 111, {1}));
  f.reader.on_rtp(rtp(101, 480, 111, {2}));
  EXPECT_EQ(f.rx->ring_drops.load(), 2u);
  EXPECT_EQ(f.first_audio, 1);
  f.open_ring();
  f.reader.on_rtp(rtp(102, 960, 111, Bytes(600, 3)));
  auto got = f.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 2);
  EXPECT_EQ(got[0].len, 512);  // cut to a slot
  EXPECT_EQ(f.rx->delivered.load(), 1u);
  EXPECT_EQ(f.first_audio, 1);

  f.reader.ended();                           // lets go of the ring: the pipeline sees no producer any more
  f.reader.on_rtp(rtp(103, 1440, 111, {4}));  // a straggler after the end is only dropped
  EXPECT_EQ(f.drain().size(), 0u);
  EXPECT_EQ(f.rx->ring_drops.load(), 3u);
}

TEST(TrackReaderTest, RedundantBlocksAreUnpackedOnceEach) {
  ReaderFixture f;
  f.open_ring();
  // Number the stream so that the RED packet gets frame number 10.
  f.reader.on_rtp(rtp(1, 0, 111, {0xEE}));
  f.drain();
  f.reader.on_rtp(rtp(2, 4800, kRedPayloadType, red_payload({5}, {9}, {10})));
  auto got = f.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].seq, 5);
  EXPECT_EQ(got[0].payload[0], 5);
  EXPECT_EQ(got[1].seq, 9);
  EXPECT_EQ(got[2].seq, 10);
  EXPECT_EQ(got[2].len, 1);
  EXPECT_EQ(f.rx->red_recovered.load(), 2u);
  EXPECT_EQ(f.rx->delivered.load(), 2u);
  EXPECT_EQ(f.rx->red_depth.load(), 6u);  // 5 frames deep: min(5, 7) + 1
  EXPECT_EQ(f.rx->audio.jitter_floor.load(), 6u);

  // Frame 11 repeats 6 and 10 as redundancy: 10 was seen, 6 was not.
  f.reader.on_rtp(rtp(3, 5280, kRedPayloadType, red_payload({6}, {10}, {11})));
  got = f.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 6);
  EXPECT_EQ(got[1].seq, 11);

  // A plain packet resets the depth; the pipeline's jitter floor is never lowered.
  f.reader.on_rtp(rtp(4, 5760, 111, {12}));
  EXPECT_EQ(f.rx->red_depth.load(), 0u);
  EXPECT_EQ(f.rx->audio.jitter_floor.load(), 6u);
  // The same plain packet again is written again: only redundant blocks are filtered.
  f.reader.on_rtp(rtp(4, 5760, 111, {12}));
  EXPECT_EQ(f.drain().size(), 2u);
}

TEST(TrackReaderTest, PrimaryIsWrittenEvenWhenItsFrameCameAsRedundancy) {
  ReaderFixture f;
  f.open_ring();
  f.reader.on_rtp(rtp(1, 0, 111, {0}));
  // Frame 9 arrives itself first, then as redundancy of frame 10.
  f.reader.on_rtp(rtp(2, 9 * 480, 111, {9}));
  f.drain();
  f.reader.on_rtp(rtp(3, 10 * 480, kRedPayloadType, red_payload({5}, {9}, {10})));
  auto got = f.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 5);
  EXPECT_EQ(got[1].seq, 10);
}

// 2.5 ms packets reach the ring one slot each; a redundant copy 2.5 ms old is numbered
// before its primary, never as it (where it would take the primary's place).
TEST(TrackReaderTest, ShortPacketsAreAllWrittenAndTheirRedundancyNeverTakesThePrimarysNumber) {
  ReaderFixture f;
  f.open_ring();
  for (std::uint16_t i = 0; i < 4; ++i)
    f.reader.on_rtp(rtp(i, 120u * i, 111, {static_cast<std::uint8_t>(i)}));
  auto got = f.drain();
  ASSERT_EQ(got.size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].seq, i);
  EXPECT_EQ(f.rx->delivered.load(), 4u);

  // Packet 4 repeats packet 3, already here, as a block 120 samples old: only 4 is written.
  const Bytes copy{3}, primary{4};
  const red::RedBlock blocks[] = {{copy, 120}};
  Bytes payload;
  red::build(111, primary, blocks, payload);
  f.reader.on_rtp(rtp(4, 480, kRedPayloadType, payload));
  got = f.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 4);
  EXPECT_EQ(got[0].payload[0], 4);
  EXPECT_EQ(f.rx->red_recovered.load(), 0u);
}

TEST(TrackReaderTest, MalformedRedAndFullRing) {
  ReaderFixture f;
  f.open_ring();
  f.reader.on_rtp(rtp(1, 0, kRedPayloadType, {0x80 | 111, 0x07}));
  EXPECT_EQ(f.drain().size(), 0u);
  EXPECT_EQ(f.rx->ring_drops.load(), 0u);  // malformed payloads are not counted
  EXPECT_EQ(f.rx->delivered.load(), 0u);

  for (std::uint16_t i = 0; i < 70; ++i) f.reader.on_rtp(rtp(2 + i, 480u * (i + 1), 111, {1}));
  EXPECT_EQ(f.rx->delivered.load(), 64u);
  EXPECT_EQ(f.rx->ring_drops.load(), 6u);
}

TEST(TrackReaderTest, LossCountsFollowRtpSequenceNumbers) {
  ReaderFixture f;
  f.reader.on_rtp(rtp(1, 0, 111, {1}));
  f.reader.on_rtp(rtp(4, 480, 111, {1}));
  f.reader.on_rtp(rtp(2, 960, 111, {1}));
  EXPECT_EQ(f.rx->reordered.load(), 1u);
  for (std::uint16_t s = 5; s <= 54; ++s) f.reader.on_rtp(rtp(s, 480u * s, 111, {1}));
  EXPECT_EQ(f.rx->lost.load(), 1u);
}

// What a friend's sender put on the wire, in the order it arrives.
struct Sent {
  std::uint32_t ssrc;
  std::uint16_t seq;
  std::uint32_t ts;
};

struct Stream {
  std::vector<Sent> packets;
  std::uint64_t dropped = 0;  // on the way, each between two packets of its source that arrive

  // `count` packets of one source from (seq, ts); those at the offsets in `drop` never arrive.
  Stream& run(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, int count, std::set<int> drop = {}) {
    for (int i = 0; i < count; ++i) {
      if (drop.contains(i)) {
        ++dropped;
        continue;
      }
      packets.push_back(
          {ssrc, static_cast<std::uint16_t>(seq + i), ts + 480u * static_cast<std::uint32_t>(i)});
    }
    return *this;
  }
};

// A sender's random start, as a restarted one picks it.
struct Starts {
  std::uint32_t state = 12345;
  std::uint32_t next() {
    state = state * 1103515245u + 12345u;
    return state;
  }
};

// Loss counts within each source, however often the friend's stream changes SSRC:
// the figures are the packets really dropped.
TEST(TrackReaderTest, LossIsCountedWithinEachSourceAndAddedUp) {
  struct Case {
    const char* name;
    Stream stream;
    std::uint64_t reordered = 0;
  };
  std::vector<Case> cases;
  {
    Stream s;
    s.run(7, 1000, 0, 300, {10, 11, 100, 240});
    cases.push_back({"one source with real gaps", s});
  }
  {
    Stream s;
    s.run(7, 1, 0, 100, {50}).run(8, 40000, 9000000, 100, {20, 21});
    cases.push_back({"a new source at a far sequence number", s});
  }
  {
    // Two sources in turn, each numbering its own packets on a clock that runs for both.
    Stream s;
    for (std::uint32_t turn = 0; turn < 40; ++turn) {
      const auto seq = static_cast<std::uint16_t>(5 * turn);
      s.run(7, static_cast<std::uint16_t>(100 + seq), 480u * 10 * turn, 5,
            turn % 7 == 3 ? std::set<int>{2} : std::set<int>{});
      s.run(8, static_cast<std::uint16_t>(60000 + seq), 7000000u + 480u * (10 * turn + 5), 5,
            turn % 5 == 1 ? std::set<int>{1, 3} : std::set<int>{});
    }
    s.run(8, 60200, 7000000u + 480u * 405, 60);
    cases.push_back({"two sources in turn", s});
  }
  {
    Stream s;
    Starts r;
    for (std::uint32_t n = 0; n < 1000; ++n)
      s.run(1000 + n, static_cast<std::uint16_t>(r.next() >> 16), r.next(), 5,
            n % 10 == 0 ? std::set<int>{2} : std::set<int>{});
    s.run(5000, 1, 0, 60);
    cases.push_back({"1,000 sources in turn", s});
  }
  {
    Stream s;
    s.run(7, 65000, 123456, 300, {40, 280, 297}).run(9, 65500, 4000000000u, 300, {3, 4, 200});
    cases.push_back({"a sender that restarts once (numbers across the wrap)", s});
  }
  {
    // The old source's last packets overtaken by the new one's first.
    Stream s;
    s.run(7, 1, 0, 20, {15});
    auto& p = s.packets;
    const auto tail = std::vector<Sent>(p.end() - 2, p.end());  // 19 and 20
    p.erase(p.end() - 2, p.end());
    s.run(8, 30000, 555555, 2);
    p.push_back(tail[1]);
    p.push_back({7, 16, 480u * 15});  // the one missing arrives late after all
    s.dropped -= 1;
    p.push_back(tail[0]);
    s.run(8, 30002, 555555 + 960, 60, {5});
    cases.push_back({"reordering across a switch", s, 2});
  }
  {
    // A source let go of (eight newer ones came) comes back far on: a fresh count.
    Stream s;
    s.run(7, 1, 0, 10);
    for (std::uint32_t n = 0; n < TrackReader::kKeptSources; ++n) s.run(20 + n, 500, 100000 * n, 5);
    s.run(7, 20000, 480 * 20000, 60, {5});
    cases.push_back({"a forgotten source seen again", s});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    f.open_ring();
    for (const auto& p : c.stream.packets) {
      f.reader.on_rtp(rtp(p.seq, p.ts, 111, {1}, p.ssrc));
      f.drain();
    }
    EXPECT_EQ(f.rx->lost.load(), c.stream.dropped);
    EXPECT_EQ(f.rx->reordered.load(), c.reordered);
    EXPECT_EQ(f.rx->delivered.load(), c.stream.packets.size());
    EXPECT_EQ(f.first_audio, 1);
  }
}

// Frame numbers go on across a change of source: the jitter buffer sees one stream.
// A restarted sender's timestamps start anywhere: its first frame follows the newest.
// The same stream under a new SSRC keeps its timestamps: a frame lost at the change
// keeps its place, and the new source's redundancy brings it back there.
TEST(TrackReaderTest, FrameNumbersGoOnAcrossAChangeOfSource) {
  ReaderFixture f;
  f.open_ring();
  for (std::uint16_t i = 0; i < 5; ++i) f.reader.on_rtp(rtp(100 + i, 48000u + 480u * i, 111, {1}, 7));
  f.reader.on_rtp(rtp(31000, 3000000000u, 111, {2}, 8));  // restarted
  f.reader.on_rtp(rtp(31001, 3000000480u, 111, {2}, 8));
  std::vector<std::uint16_t> seqs;
  for (const auto& p : f.drain()) seqs.push_back(p.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6}));

  // Source 9 carries on source 8's timestamps; its first packet (frame 8) is redundant
  // audio with frames 7 (lost on the way) and 6 (had already).
  const Bytes six{6}, seven{7}, eight{8};
  const red::RedBlock blocks[] = {{six, 960}, {seven, 480}};
  Bytes payload;
  red::build(111, eight, blocks, payload);
  f.reader.on_rtp(rtp(500, 3000000000u + 480u * 3, kRedPayloadType, payload, 9));
  seqs.clear();
  for (const auto& p : f.drain()) seqs.push_back(p.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{7, 8}));
  EXPECT_EQ(f.rx->red_recovered.load(), 1u);
  EXPECT_EQ(f.rx->lost.load(), 0u);
}

}  // namespace
}  // namespace zelko::voice::engine

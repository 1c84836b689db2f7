#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "audio/jitter.hpp"

namespace zelko::audio::jitter {
namespace {

using Kind = JitterPop::Kind;

// A packet of `frames` 10 ms frames numbered by its first frame, as the track
// reader numbers them from RTP timestamps; it arrives on `tick`.
struct LongArrival {
  std::int64_t tick;
  std::uint16_t seq;
  std::size_t frames;
};

struct LongPop {
  Kind kind;
  std::size_t frames;
  std::uint16_t seq;  // of the packet played or recovered from; 0 otherwise
};

// One push round and one pop per tick, as the mixer does.
std::vector<LongPop> run_long(VoiceJitterBuffer& jb, const std::vector<LongArrival>& trace,
                              std::int64_t ticks) {
  std::vector<LongPop> pops;
  std::size_t next = 0;
  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    for (; next < trace.size() && trace[next].tick == tick; ++next) {
      const std::uint16_t s = trace[next].seq;
      const std::uint8_t data[3] = {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s), 0x5a};
      jb.push(s, data, trace[next].frames);
    }
    const JitterPop p = jb.pop();
    const auto seq =
        p.data.size() >= 2 ? static_cast<std::uint16_t>(p.data[0] << 8 | p.data[1]) : std::uint16_t{0};
    pops.push_back({p.kind, p.frames, seq});
  }
  return pops;
}

// Packets of `frames` frames sent back to back, each arriving when its last frame is recorded.
std::vector<LongArrival> long_stream(std::size_t frames, int packets, const std::set<int>& lost = {}) {
  std::vector<LongArrival> v;
  const auto k = static_cast<std::int64_t>(frames);
  for (int i = 0; i < packets; ++i)
    if (!lost.contains(i)) v.push_back({i * k + k - 1, static_cast<std::uint16_t>(i * k), frames});
  return v;
}

// The pops from the first one that played.
std::string long_shape(const std::vector<LongPop>& pops, std::size_t from, std::size_t count) {
  std::string s;
  for (std::size_t i = from; i < from + count && i < pops.size(); ++i) {
    switch (pops[i].kind) {
      case Kind::Nothing:
        s += '.';
        break;
      case Kind::Packet:
        s += 'P';
        break;
      case Kind::Conceal:
        s += 'C';
        break;
      case Kind::Recover:
        s += 'R';
        break;
      case Kind::Continue:
        s += '+';
        break;
    }
  }
  return s;
}

TEST(JitterLongPackets, SteadyStreamsPlayEveryFrameAtTheSameDepthAsTenMillisecondOnes) {
  for (std::size_t frames : {1u, 2u, 4u, 6u, 12u}) {
    SCOPED_TRACE("frames " + std::to_string(frames));
    VoiceJitterBuffer jb(JitterMode::automatic(), 64);
    const int packets = static_cast<int>(3000 / frames);
    const auto pops = run_long(jb, long_stream(frames, packets), static_cast<std::int64_t>(packets * frames));
    std::size_t first = 0;
    while (first < pops.size() && pops[first].kind == Kind::Nothing) ++first;
    // Held a packet's length beyond the 10 ms depth, so that the next packet is
    // here before this one has played out.
    EXPECT_EQ(first, 2 * frames - 1);
    std::uint16_t expected = 0;
    for (std::size_t i = first; i + frames < pops.size(); i += frames) {
      ASSERT_EQ(pops[i].kind, Kind::Packet) << i;
      EXPECT_EQ(pops[i].frames, frames);
      EXPECT_EQ(pops[i].seq, expected);
      expected = static_cast<std::uint16_t>(expected + frames);
      for (std::size_t j = 1; j < frames; ++j) ASSERT_EQ(pops[i + j].kind, Kind::Continue) << i + j;
    }
    const auto& c = jb.counters();
    EXPECT_EQ(c.missing + c.lost + c.inserted + c.skipped + c.late + c.dup + c.resets, 0u);
    EXPECT_EQ(jb.target(), 2u);
  }
}

TEST(JitterLongPackets, ALostPacketIsRebuiltWholeFromTheNextOnesRecoveryData) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  // 20 ms packets; the one holding frames 100 and 101 never comes.
  const auto pops = run_long(jb, long_stream(2, 100, {50}), 200);
  // Frame f plays on pop f + 3.
  EXPECT_EQ(long_shape(pops, 101, 8), "P+R+P+P+");
  EXPECT_EQ(pops[103].frames, 2u);
  EXPECT_EQ(pops[103].seq, 102);  // the packet that carries the recovery data
  EXPECT_EQ(pops[105].seq, 102);  // and then plays itself
  EXPECT_EQ(jb.counters().missing, 2u);
  EXPECT_EQ(jb.counters().lost, 2u);
}

TEST(JitterLongPackets, TwoLostPacketsConcealTheFirstAndRebuildTheSecond) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto pops = run_long(jb, long_stream(2, 100, {50, 51}), 200);
  EXPECT_EQ(long_shape(pops, 101, 10), "P+CCR+P+P+");
  EXPECT_EQ(pops[105].seq, 104);
  EXPECT_EQ(jb.counters().missing, 4u);
  EXPECT_EQ(jb.counters().lost, 4u);
}

TEST(JitterLongPackets, SwitchingPacketLengthMidStreamLosesNothing) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  // 10 ms packets, then 20 ms, then 10 ms again.
  std::vector<LongArrival> trace;
  std::int64_t at = 0;
  auto send = [&](std::size_t frames, int count) {
    for (int i = 0; i < count; ++i) {
      trace.push_back({at + static_cast<std::int64_t>(frames) - 1, static_cast<std::uint16_t>(at), frames});
      at += static_cast<std::int64_t>(frames);
    }
  };
  send(1, 300);
  send(2, 300);
  send(1, 300);
  const auto pops = run_long(jb, trace, at);
  std::set<std::uint16_t> played;
  int conceal = 0;
  for (const auto& p : pops) {
    EXPECT_NE(p.kind, Kind::Recover);
    if (p.kind == Kind::Conceal) ++conceal;
    if (p.kind == Kind::Packet) played.insert(p.seq);
  }
  const auto& c = jb.counters();
  EXPECT_EQ(c.missing + c.lost + c.late + c.dup, 0u);
  // The depth follows the packet length: a frame or two stretched in, then skipped out.
  EXPECT_GE(c.inserted, 1u);
  EXPECT_LE(c.inserted, 2u);
  EXPECT_GE(c.skipped, 1u);
  EXPECT_LE(c.skipped, 2u);
  EXPECT_EQ(conceal, static_cast<int>(c.inserted));
  EXPECT_EQ(played.size() + c.skipped + jb.buffered(), trace.size());
}

TEST(JitterLongPackets, AShorterPacketInsideALongerOneThatPlayedIsDropped) {
  VoiceJitterBuffer jb(JitterMode::fixed(2), 64);
  const std::uint8_t d[1] = {1};
  jb.push(0, d, 2);
  jb.push(1, d, 1);  // numbered inside the first packet
  jb.push(2, d, 1);
  EXPECT_EQ(jb.buffered_frames(), 4u);
  JitterPop first = jb.pop();
  while (first.kind == Kind::Nothing && jb.clock() < 10) first = jb.pop();
  EXPECT_EQ(first.kind, Kind::Packet);
  EXPECT_EQ(jb.buffered(), 1u);
  EXPECT_EQ(jb.buffered_frames(), 1u);
  EXPECT_EQ(jb.pop().kind, Kind::Continue);
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
  EXPECT_EQ(jb.buffered(), 0u);
  // The freed slot takes a packet a whole capacity later.
  for (int i = 0; i < 3; ++i) (void)jb.pop();
  jb.push(65, d, 1);
  EXPECT_EQ(jb.buffered(), 1u);
}

}  // namespace
}  // namespace zelko::audio::jitter

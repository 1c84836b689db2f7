/*
 * Drives VoiceJitterBuffer with made-up packet arrivals and checks what it plays, conceals,
 * rebuilds and counts. Most tests build a trace of arrival ticks and sequence numbers and hand it
 * to run, which pushes a tick's packets, pops once and tallies the results; the buffer's own
 * counters are then compared with the tally. Time exists only as the number of pops, so results
 * depend on the trace and not on a clock. The later tests call push and pop directly to pin single
 * rules.
 */
#include "audio/jitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace zelko::audio::jitter {
namespace {

using Kind = JitterPop::Kind;

// Ticks are 10 ms apart, one pop each. Several arrivals may share a tick, and a tick without
// arrivals still pops.
struct Arrival {
  std::int64_t tick;
  std::uint16_t seq;
};

// kinds and targets get one entry per pop, so their index is the tick less first_tick. played
// grows only on Packet pops, so its index is the playing order.
struct Tally {
  int nothing = 0, packet = 0, conceal = 0, recover = 0;
  std::vector<Kind> kinds;
  std::vector<std::size_t> targets;
  std::vector<std::uint16_t> played;  // first payload byte pair of played packets
};

// Each tick pushes what arrived on it (in trace order) and pops once, as the mixer does.
Tally run(VoiceJitterBuffer& jb, std::vector<Arrival> trace, std::int64_t ticks,
          std::int64_t first_tick = 0) {
  // The sort must be stable: packets of one tick keep their trace order, which the swapped pairs
  // rely on.
  std::stable_sort(trace.begin(), trace.end(),
                   [](const Arrival& a, const Arrival& b) { return a.tick < b.tick; });
  Tally t;
  // Arrivals before first_tick count as pushed by an earlier run, so a test can go on with the
  // same buffer and trace.
  std::size_t next = 0;
  while (next < trace.size() && trace[next].tick < first_tick) ++next;
  for (std::int64_t tick = first_tick; tick < first_tick + ticks; ++tick) {
    for (; next < trace.size() && trace[next].tick == tick; ++next) {
      const std::uint16_t s = trace[next].seq;
      // The payload starts with the sequence number, high byte first, so a pop shows which packet
      // it came from.
      const std::uint8_t data[3] = {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s), 0x5a};
      jb.push(s, data);
    }
    // Popping after the pushes lets a packet play on the very tick it arrives.
    const JitterPop p = jb.pop();
    t.kinds.push_back(p.kind);
    t.targets.push_back(jb.target());
    switch (p.kind) {
      case Kind::Nothing:
        ++t.nothing;
        break;
      case Kind::Packet:
        ++t.packet;
        EXPECT_EQ(p.data.size(), 3u);
        t.played.push_back(static_cast<std::uint16_t>(p.data[0] << 8 | p.data[1]));
        break;
      case Kind::Conceal:
        ++t.conceal;
        break;
      case Kind::Recover:
        ++t.recover;
        break;
      case Kind::Continue:
        ADD_FAILURE() << "a 10 ms packet has nothing to continue";
        break;
    }
  }
  return t;
}

// One packet per tick. The cast wraps the numbering at 65536.
std::vector<Arrival> steady(int count, int delay = 0, int first_seq = 0) {
  std::vector<Arrival> v;
  for (int i = 0; i < count; ++i) v.push_back({i + delay, static_cast<std::uint16_t>(first_seq + i)});
  return v;
}

TEST(JitterTrace, SteadyArrivalsKeepTargetTwoAndPlayEverything) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto t = run(jb, steady(3000), 3000);
  // At depth 2, packet 0 waits for packet 1, so packet n plays on tick n + 1 and the last one is
  // still buffered at the end.
  EXPECT_EQ(t.nothing, 1);  // buffering the first packet
  EXPECT_EQ(t.packet, 2999);
  EXPECT_EQ(t.conceal + t.recover, 0);
  EXPECT_EQ(jb.target(), 2u);
  EXPECT_TRUE(std::is_sorted(t.played.begin(), t.played.end()));
  const auto& c = jb.counters();
  EXPECT_EQ(c.lost + c.missing + c.inserted + c.skipped + c.late + c.resets, 0u);
}

TEST(JitterTrace, JitterRaisesTheTargetSlowlyThenPlaysWithoutGaps) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(0, 4);
  std::vector<Arrival> trace;
  // Delays of 0 to 4 ticks also reorder packets; the expected target of 5 is one more than the
  // longest delay.
  for (int i = 0; i < 4000; ++i) trace.push_back({i + d(rng), static_cast<std::uint16_t>(i)});
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto t = run(jb, trace, 4000);
  EXPECT_EQ(jb.auto_target(), 5u);
  EXPECT_EQ(jb.target(), 5u);
  // One step per 100 pops at most: 3 -> 4 -> 5 took at least 200 pops.
  const auto reached = std::find(t.targets.begin(), t.targets.end(), 5u) - t.targets.begin();
  EXPECT_GE(reached, 200);
  // Going from 2 to 5 takes three steps, with at most one stretched-in frame for each.
  EXPECT_LE(jb.counters().inserted, 3u);
  // Once deep enough, nothing is missing.
  const std::vector<Kind> tail(t.kinds.begin() + 1500, t.kinds.end());
  EXPECT_EQ(std::count(tail.begin(), tail.end(), Kind::Packet), static_cast<long>(tail.size()));
  EXPECT_TRUE(std::is_sorted(t.played.begin(), t.played.end()));
}

TEST(JitterTrace, SwappedPairsAreReordered) {
  std::vector<Arrival> trace = {{0, 0}, {1, 1}};
  for (int k = 1; k < 1000; ++k) {
    // The odd number comes first, on the tick where the even one is due. Packets 3 and 2 both
    // arrive on tick 3, when 2 must play, so depth 2 is just enough.
    trace.push_back({2 * k + 1, static_cast<std::uint16_t>(2 * k + 1)});
    trace.push_back({2 * k + 1, static_cast<std::uint16_t>(2 * k)});
  }
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto t = run(jb, trace, 2000);
  EXPECT_EQ(jb.target(), 2u);
  EXPECT_EQ(jb.counters().missing, 0u);
  EXPECT_EQ(jb.counters().late, 0u);
  ASSERT_GT(t.played.size(), 1990u);
  EXPECT_EQ(t.conceal + t.recover, 0);
  for (std::size_t i = 0; i < t.played.size(); ++i) EXPECT_EQ(t.played[i], i);
}

TEST(JitterTrace, RandomLossIsRebuiltOrConcealedAndCounted) {
  std::mt19937 rng(3);
  std::bernoulli_distribution drop(0.10);
  std::vector<Arrival> trace;
  std::vector<bool> dropped(5000, false);
  for (int i = 0; i < 5000; ++i) {
    // The first 10 packets always arrive so that playback can start, and the last 100 so that the
    // last loss is played past before the trace ends.
    if (i >= 10 && i < 4900 && drop(rng)) {
      dropped[i] = true;
      continue;
    }
    trace.push_back({i, static_cast<std::uint16_t>(i)});
  }
  int isolated = 0, total = 0;
  for (int i = 10; i < 4900; ++i) {
    total += dropped[i];
    // Counts the last loss of each run, not just single ones: with 20, 21 and 22 gone, only 22
    // counts, as 23 can rebuild it. Reading i + 1 stays in range because 4900 is never dropped.
    isolated += dropped[i] && !dropped[i + 1];
  }
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto t = run(jb, trace, 5000);
  // The last lost frame of every run is rebuilt from the next packet's FEC.
  EXPECT_EQ(t.recover, isolated);
  EXPECT_EQ(t.recover + t.conceal, total);
  EXPECT_EQ(jb.counters().lost, static_cast<std::uint64_t>(total));
  EXPECT_EQ(jb.counters().missing, static_cast<std::uint64_t>(total));
  // The tolerance covers the random draw and the 110 packets that are never dropped.
  EXPECT_NEAR(static_cast<double>(total) / 5000, 0.10, 0.02);
  EXPECT_EQ(jb.target(), 2u);
}

TEST(JitterTrace, LossBurstsConcealThenRecoverTheLast) {
  std::vector<Arrival> trace;
  for (int i = 0; i < 2000; ++i)
    if (i < 100 || i % 100 >= 5) trace.push_back({i, static_cast<std::uint16_t>(i)});
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto t = run(jb, trace, 2000);
  // Bursts start at 100, 200 and so on to 1900, 19 in all. In the first, 100 to 103 are concealed
  // and 104 is rebuilt from 105.
  EXPECT_EQ(t.recover, 19);
  EXPECT_EQ(t.conceal, 19 * 4);
  EXPECT_EQ(jb.counters().lost, 19u * 5);
  EXPECT_EQ(jb.counters().resets, 0u);
}

TEST(JitterTrace, ArrivalBurstsGrowTheBufferUntilNothingIsLate) {
  // Every 200 frames the network holds 10 packets and delivers them together.
  std::vector<Arrival> trace;
  for (int i = 0; i < 6000; ++i) {
    const int in_block = i % 200;
    // Packet 0 of a block waits 9 ticks and packet 9 none, so all ten arrive together on the
    // block's tick 9.
    const int tick = in_block < 10 ? i - in_block + 9 : i;
    trace.push_back({tick, static_cast<std::uint16_t>(i)});
  }
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto t = run(jb, trace, 6000);
  // Delays 0..9 over the minimum; the target follows the third-largest, so a
  // burst's oldest one or two packets may still come too late.
  EXPECT_GE(jb.target(), 8u);
  EXPECT_LE(jb.target(), 9u);
  const std::vector<Kind> tail(t.kinds.begin() + 3000, t.kinds.end());
  const auto gaps = static_cast<long>(tail.size()) - std::count(tail.begin(), tail.end(), Kind::Packet);
  // The last 3000 pops hold 15 bursts, with up to two gaps allowed for each.
  EXPECT_LE(gaps, 2 * 15);
  const std::vector<Kind> head(t.kinds.begin() + 200, t.kinds.begin() + 1000);
  // Early gaps must exist, or the test would not show that the buffer had to grow.
  EXPECT_GT(static_cast<long>(head.size()) - std::count(head.begin(), head.end(), Kind::Packet), 0);
}

TEST(JitterTrace, TalkPauseRebuffersAfterFiftyEmptyPops) {
  // The sender's gate shuts for 300 frames; its numbering keeps counting.
  std::vector<Arrival> trace = steady(500);
  for (int i = 800; i < 1500; ++i) trace.push_back({i, static_cast<std::uint16_t>(i)});
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const auto t = run(jb, trace, 1500);
  // 500 played, then 49 concealed pops, then silence until two packets are buffered again.
  EXPECT_EQ(t.packet, 500 + 699);
  // Packet 499 plays on pop 500, so pops 501 to 549 are concealed and pop 550, the fiftieth empty
  // one, resets. The rest of the pause is not counted as lost.
  EXPECT_EQ(t.conceal, 49);
  EXPECT_EQ(t.kinds[549], Kind::Conceal);
  EXPECT_EQ(t.kinds[550], Kind::Nothing);
  EXPECT_EQ(t.kinds[800], Kind::Nothing);
  // Packet 800 arrives on tick 800 but waits for 801, just as at the start of a stream.
  EXPECT_EQ(t.kinds[801], Kind::Packet);
  EXPECT_EQ(jb.counters().resets, 1u);
  EXPECT_EQ(jb.counters().lost, 49u);
  EXPECT_EQ(t.played[500], 800);
}

TEST(JitterTrace, FasterPathSkipsOnePerHundredPopsWhenQuiet) {
  VoiceJitterBuffer jb(JitterMode::fixed(2), 64);
  std::vector<Arrival> trace;
  // The first 300 packets come 5 ticks late and the rest on time, so ticks 300 to 304 bring two
  // packets each and leave 5 frames too many.
  for (int i = 0; i < 300; ++i) trace.push_back({i + 5, static_cast<std::uint16_t>(i)});
  for (int i = 300; i < 3000; ++i) trace.push_back({i, static_cast<std::uint16_t>(i)});
  // Talking: a pending skip waits 200 pops (500, 800, 1100).
  run(jb, trace, 1305);
  EXPECT_EQ(jb.counters().skipped, 3u);
  EXPECT_EQ(jb.counters().missing, 0u);
  // Quiet: one skip per 100 pops until the 5 extra frames are gone.
  jb.set_quiet(true);
  // Two skips 100 pops apart fit into 101 pops only if the first comes at once: the last one, at
  // pop 1100, is long enough ago.
  run(jb, trace, 101, 1305);
  EXPECT_EQ(jb.counters().skipped, 5u);
  run(jb, trace, 700, 1406);
  EXPECT_EQ(jb.counters().skipped, 5u);
  EXPECT_EQ(jb.buffered(), 1u);  // the target of 2, one just played
  EXPECT_EQ(jb.counters().missing, 0u);
}

TEST(JitterBuffer, SequenceWrapsAcrossZero) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  std::vector<Arrival> trace;
  // Numbers run from 65436 to 65535, then from 0 to 99. The wrap must look like a step of one,
  // neither a jump nor a late packet.
  for (int i = 0; i < 200; ++i) trace.push_back({i, static_cast<std::uint16_t>(65436 + i)});
  const auto t = run(jb, trace, 200);
  EXPECT_EQ(t.packet, 199);
  EXPECT_EQ(jb.counters().resets, 0u);
  EXPECT_EQ(jb.counters().late, 0u);
}

// Playback starts on the pop that finds three packets buffered, whatever number the stream begins
// with.
TEST(JitterBuffer, FixedDepthBuffersBeforeFirstPlay) {
  VoiceJitterBuffer jb(JitterMode::fixed(3), 64);
  const std::uint8_t d[1] = {1};
  jb.push(10, d);
  EXPECT_EQ(jb.pop().kind, Kind::Nothing);
  jb.push(11, d);
  EXPECT_EQ(jb.pop().kind, Kind::Nothing);
  jb.push(12, d);
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
}

TEST(JitterBuffer, DuplicateOnlyCountsDup) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const std::uint8_t d[2] = {1, 2};
  jb.push(5, d);
  jb.push(6, d);
  // A snapshot, so that only the effect of the repeated push is compared.
  const auto before = jb.counters();
  jb.push(6, d);
  EXPECT_EQ(jb.counters().dup, before.dup + 1);
  EXPECT_EQ(jb.buffered(), 2u);
  EXPECT_EQ(jb.counters().lost, before.lost);
}

TEST(JitterBuffer, JumpOfCapacityResets) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  const std::uint8_t d[1] = {1};
  jb.push(100, d);
  // 163 is 63 past the oldest packet and still fits a capacity of 64. 164 is 64 past it, so the
  // buffer starts over with that packet alone.
  jb.push(163, d);
  EXPECT_EQ(jb.counters().resets, 0u);
  jb.push(164, d);
  EXPECT_EQ(jb.counters().resets, 1u);
  EXPECT_EQ(jb.buffered(), 1u);
}

TEST(JitterBuffer, BackwardsRenumberingRealignsOnTheEighthLatePacket) {
  VoiceJitterBuffer jb(JitterMode::automatic(), 64);
  std::vector<Arrival> trace = steady(500, 0, 1000);
  // The sender restarts 30 numbers back. The first late one still finds a packet
  // buffered; the run starts with the second and realigns on its eighth.
  for (int i = 0; i < 100; ++i) trace.push_back({500 + i, static_cast<std::uint16_t>(1470 + i)});
  const auto t = run(jb, trace, 600);
  EXPECT_EQ(jb.counters().realigned, 1u);
  // 1470 is late while 1499 is still buffered, then 1471 to 1477 are late as the run's first
  // seven. The eighth, 1478, realigns and is not counted as late.
  EXPECT_EQ(jb.counters().late, 8u);
  EXPECT_EQ(jb.counters().resets, 0u);
  // Playback resumes with the eighth packet of the new numbering and goes on in order.
  const auto at = std::find(t.played.begin(), t.played.end(), 1499);
  ASSERT_NE(at, t.played.end());
  ASSERT_NE(at + 1, t.played.end());
  EXPECT_EQ(*(at + 1), 1478);
  for (auto it = at + 1; it + 1 != t.played.end(); ++it) EXPECT_EQ(*(it + 1), *it + 1);
}

TEST(JitterBuffer, ModeAndFloorRules) {
  VoiceJitterBuffer jb(JitterMode::fixed(0), 64);
  // A fixed depth is clamped to 1 to 20, and to one less than the capacity: 15 becomes 7 in a
  // buffer of 8. Going back to automatic keeps the current depth at first.
  EXPECT_EQ(jb.target(), 1u);
  jb.set_mode(JitterMode::fixed(99));
  EXPECT_EQ(jb.target(), 20u);
  jb.set_mode(JitterMode::automatic());
  EXPECT_EQ(jb.target(), 20u);
  VoiceJitterBuffer small(JitterMode::automatic(), 8);
  small.set_mode(JitterMode::fixed(15));
  EXPECT_EQ(small.target(), 7u);
  small.set_mode(JitterMode::automatic());
  EXPECT_EQ(small.target(), 7u);
  jb.set_floor(20);
  EXPECT_EQ(jb.floor(), 12u);
  // A floor raises a steady stream's target one step per 100 pops.
  VoiceJitterBuffer f(JitterMode::automatic(), 64);
  // Steady arrivals alone would stay at 2; the three steps up to 5 fit easily into 1000 pops.
  f.set_floor(5);
  run(f, steady(1000), 1000);
  EXPECT_EQ(f.target(), 5u);
}

// Unlike set_mode, which clamps, the constructor aborts when the target is not below the capacity.
// The automatic start depth does not fit in 1, nor does 5 in 5.
TEST(JitterBufferDeath, TargetMustFitInCapacity) {
  EXPECT_DEATH(VoiceJitterBuffer(JitterMode::automatic(), 1), "target must fit in capacity");
  EXPECT_DEATH(VoiceJitterBuffer(JitterMode::fixed(5), 5), "target must fit in capacity");
}

}  // namespace
}  // namespace zelko::audio::jitter

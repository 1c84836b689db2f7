// The network impairment: its text form, the seeded decisions, the rate limiter and blackouts.
#include "voice/rehearsal/impairment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace zelko::voice::sockets {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  const char* text;
  const char* printed;  // null: parse fails
  const char* error;    // the failure text when printed is null
};

TEST(ImpairmentSpecTest, ParsesAndPrintsTheTable) {
  // Blank entries and spaces around a pair are skipped, and a repeated key takes its last value:
  // delay=+7,delay=9 gives 9. Blackouts are collected instead and printed by start. Percentages
  // are clamped to 0 to 100 and a burst below 1 becomes 1, but a delay past 32 bits is refused, as
  // is a number that is not finite. Keys and the words for dir are case-sensitive.
  const ParseCase cases[] = {
      {"", "loss 0% (bursts of 1), delay 0+0 ms, dup 0%, dir Both, seed 1", nullptr},
      {"loss=5, burst=3 ,, delay=40,jitter=10",
       "loss 5% (bursts of 3), delay 40+10 ms, dup 0%, dir Both, seed 1", nullptr},
      {"loss=150", "loss 100% (bursts of 1), delay 0+0 ms, dup 0%, dir Both, seed 1", nullptr},
      {"loss=-3,dup=2.5", "loss 0% (bursts of 1), delay 0+0 ms, dup 2.5%, dir Both, seed 1", nullptr},
      {"burst=0.5", "loss 0% (bursts of 1), delay 0+0 ms, dup 0%, dir Both, seed 1", nullptr},
      {"loss=0.0000001", "loss 0.0000001% (bursts of 1), delay 0+0 ms, dup 0%, dir Both, seed 1", nullptr},
      {"delay=+7,delay=9", "loss 0% (bursts of 1), delay 9+0 ms, dup 0%, dir Both, seed 1", nullptr},
      {"blackout=20/5,blackout= 10 / 2",
       "loss 0% (bursts of 1), delay 0+0 ms, dup 0%, blackout 10+2 s, blackout 20+5 s, dir Both, seed 1",
       nullptr},
      {"rate=64,queue=100,dir=out,seed=18446744073709551615",
       "loss 0% (bursts of 1), delay 0+0 ms, dup 0%, rate 64 kbps (queue 100 ms), dir Out, seed "
       "18446744073709551615",
       nullptr},
      {"ws=yes,dir=in", "loss 0% (bursts of 1), delay 0+0 ms, dup 0%, dir In, seed 1", nullptr},
      {"ws=1", "loss 0% (bursts of 1), delay 0+0 ms, dup 0%, dir Both, seed 1, ws frozen in blackouts",
       nullptr},
      {" delay ", nullptr, "`delay`: expected key=value"},
      {"Loss=5", nullptr, "`Loss=5`: unknown knob"},
      {"dir=IN", nullptr, "`dir=IN`: dir wants in, out or both"},
      {"queue=-1", nullptr, "`queue=-1`: queue wants ms"},
      {"delay=4294967296", nullptr, "`delay=4294967296`: delay wants ms"},
      {"jitter=1.5", nullptr, "`jitter=1.5`: jitter wants ms"},
      {"rate=fast", nullptr, "`rate=fast`: rate wants kbps"},
      {"seed=", nullptr, "`seed=`: seed wants a number"},
      {"blackout=10", nullptr, "`blackout=10`: blackout wants start_s/len_s"},
      {"blackout=x/5", nullptr, "`blackout=x/5`: blackout start wants seconds"},
      {"blackout=5/", nullptr, "`blackout=5/`: blackout length wants seconds"},
      {"loss=NaN", nullptr, "`loss=NaN`: loss wants a percentage"},
      {"loss=1e50", nullptr, "`loss=1e50`: loss wants a percentage"},
      {"burst=inf", nullptr, "`burst=inf`: burst wants a mean run length"},
      {"dup=-nan", nullptr, "`dup=-nan`: dup wants a percentage"},
      {"loss=5,bogus=1,delay", nullptr, "`bogus=1`: unknown knob"},
  };
  for (const auto& c : cases) {
    const auto spec = ImpairmentSpec::parse(c.text);
    if (c.printed != nullptr) {
      // Asserted, not just expected, because the next line reads the parsed value, which a failed
      // parse does not have.
      ASSERT_TRUE(spec.has_value()) << c.text << ": " << spec.error().display();
      EXPECT_EQ(display_text(*spec), c.printed) << c.text;
    } else {
      ASSERT_FALSE(spec.has_value()) << c.text;
      // The message quotes the offending entry alone. When several are wrong the first one wins:
      // "loss=5,bogus=1,delay" reports `bogus=1`.
      EXPECT_EQ(spec.error().display(), c.error) << c.text;
    }
  }
}

TEST(ImpairmentSpecTest, KnowsWhenItImpairsNothing) {
  // These keys only shape other impairments, so without loss, duplication, delay, jitter, rate or
  // a blackout they change nothing.
  EXPECT_TRUE(ImpairmentSpec::parse("seed=7,dir=in,ws=1,queue=5,burst=4")->impairs_nothing());
  // A blackout counts as an impairment even when its length is zero.
  for (const char* text : {"loss=1", "dup=1", "delay=1", "jitter=1", "rate=1", "blackout=0/0"}) {
    EXPECT_FALSE(ImpairmentSpec::parse(text)->impairs_nothing()) << text;
  }
}

// Text that does not parse fails the calling test and yields a default spec, so the caller can go
// on without touching a missing value.
ImpairmentSpec spec_of(const char* text) {
  auto spec = ImpairmentSpec::parse(text);
  EXPECT_TRUE(spec.has_value()) << text;
  return spec.value_or(ImpairmentSpec{});
}

// Writes one character per datagram, D for dropped and a dot for the rest. The state is taken by
// reference and moves on with each call, so a second call continues the sequence.
std::string drop_pattern(ImpairmentState& state, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += state.judge(Travel::Outgoing, 100, static_cast<std::uint64_t>(i) * 20).kind == Verdict::Kind::Drop
               ? 'D'
               : '.';
  }
  return out;
}

// The same seed must give the same run, so that a rehearsal can be repeated. Changing the
// generator, or the number or order of its draws, breaks these expectations.
TEST(ImpairmentStateTest, SeedOneGivesAFrozenSequence) {
  ImpairmentState half(spec_of("loss=50"));
  EXPECT_EQ(drop_pattern(half, 32), "DD.D..D.D.DDDDDD..DDD..D.D..D...");

  // Every knob drawing, in the fixed order loss, jitter, dup.
  ImpairmentState all(spec_of("loss=30,burst=2,jitter=10,dup=20,delay=5"));
  const Verdict d = Verdict::drop();
  const auto v = [](std::uint32_t ms, std::uint8_t copies) { return Verdict::deliver(ms, copies); };
  // Delays are the fixed 5 ms plus a jitter of 0 to 10: 12 means 7 ms of jitter, and the smallest
  // and largest, 5 and 15, both occur.
  const Verdict expected[] = {d,       v(12, 2), v(11, 2), v(10, 1), d, v(5, 2),
                              v(6, 1), v(5, 2),  v(13, 1), d,        d, v(15, 1)};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(all.judge(Travel::Incoming, 100, i), expected[i]) << "datagram " << i;
  }
}

TEST(ImpairmentStateTest, ASeedThatZeroesTheStateStillDraws) {
  ImpairmentSpec spec = spec_of("dup=50");
  // Set directly on the spec. With dup=50, a generator stuck at one value would give the same
  // digit eight times; the mix of ones and twos shows that it moves.
  spec.seed = 0x9e3779b97f4a7c15ULL;
  ImpairmentState state(spec);
  std::string copies;
  for (int i = 0; i < 8; ++i) copies += std::to_string(state.judge(Travel::Outgoing, 10, 0).copies);
  EXPECT_EQ(copies, "22121112");
}

TEST(ImpairmentStateTest, RateLimiterQueuesThenDrops) {
  ImpairmentState state(spec_of("rate=64,queue=100"));
  // 200 bytes at 64 kbit/s take 25 ms each, all sent at once.
  EXPECT_EQ(state.judge(Travel::Outgoing, 200, 0), Verdict::deliver(25, 1));
  // Nothing has drained at time 0, so each datagram waits for those before it and the delays grow
  // by 25 ms.
  EXPECT_EQ(state.judge(Travel::Outgoing, 200, 0), Verdict::deliver(50, 1));
  EXPECT_EQ(state.judge(Travel::Outgoing, 200, 0), Verdict::deliver(75, 1));
  // Exactly 100 ms still fits the queue limit. The next one would come to 125 ms and is dropped.
  EXPECT_EQ(state.judge(Travel::Outgoing, 200, 0), Verdict::deliver(100, 1));
  EXPECT_EQ(state.judge(Travel::Outgoing, 200, 0), Verdict::drop());
  // A drop leaves the queue as it was; 60 ms later 40 ms of it remain.
  EXPECT_EQ(state.judge(Travel::Outgoing, 200, 60), Verdict::deliver(65, 1));
  // An idle link starts from now; 30 bytes take 3.75 ms, rounded to 4.
  EXPECT_EQ(state.judge(Travel::Outgoing, 30, 1000), Verdict::deliver(4, 1));
}

TEST(ImpairmentStateTest, DirectionAndCertainties) {
  ImpairmentState in_only(spec_of("dir=in,loss=100"));
  // Loss at 100% in one direction must leave the other alone.
  EXPECT_EQ(in_only.judge(Travel::Outgoing, 100, 0), Verdict::untouched());
  EXPECT_EQ(in_only.judge(Travel::Incoming, 100, 0), Verdict::drop());
  ImpairmentState out_only(spec_of("dir=out,delay=40"));
  EXPECT_EQ(out_only.judge(Travel::Incoming, 100, 0), Verdict::untouched());
  EXPECT_EQ(out_only.judge(Travel::Outgoing, 100, 0), Verdict::deliver(40, 1));
  ImpairmentState twice(spec_of("dup=100"));
  // Repeated because 100% has to mean certainty: a comparison that is off at the edge would miss
  // just now and then.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(twice.judge(Travel::Outgoing, 1, 0), Verdict::deliver(0, 2));
  ImpairmentSpec nan_loss;
  // The text form refuses NaN, so it is put into the spec directly. It has to count as no loss,
  // with the 1 ms delay still applied.
  nan_loss.loss = std::nanf("");
  nan_loss.delay = 1;
  ImpairmentState nan_state(nan_loss);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(nan_state.judge(Travel::Outgoing, 1, 0), Verdict::deliver(1, 1));
}

TEST(ImpairmentStateTest, LossAndBurstsMatchTheirSettingsOverAMillionDatagrams) {
  struct Case {
    const char* text;
    double loss;
    double burst;
  };
  // The case without a burst setting expects 1 / (1 - 0.2) = 1.25, the run length of independent
  // losses.
  for (const Case c : {Case{"loss=10,burst=4", 0.10, 4.0}, Case{"loss=20", 0.20, 1.25},
                       Case{"loss=40,burst=8", 0.40, 8.0}}) {
    ImpairmentState state(spec_of(c.text));
    constexpr int kDraws = 1'000'000;
    int dropped = 0;
    int runs = 0;
    bool in_run = false;
    for (int i = 0; i < kDraws; ++i) {
      const bool drop = state.judge(Travel::Outgoing, 100, 0).kind == Verdict::Kind::Drop;
      dropped += drop;
      // A run is counted at the step from delivered to dropped, so dropped / runs is the mean run
      // length.
      if (drop && !in_run) ++runs;
      in_run = drop;
    }
    // The loss may be off by half a percentage point and the run length by 5% of its target, so
    // 4.0 allows 3.8 to 4.2. The seed is fixed, so the outcome is the same in each run.
    EXPECT_NEAR(static_cast<double>(dropped) / kDraws, c.loss, 0.005) << c.text;
    // Independent losses at p run 1 / (1 - p) long on average.
    EXPECT_NEAR(static_cast<double>(dropped) / runs, c.burst, c.burst * 0.05) << c.text;
  }
}

TEST(ImpairmentTest, BlackoutsDropAndCountDown) {
  // A start well after the clock's zero lets the test ask about a moment before it. Moments are
  // passed in, so nothing waits.
  const Instant start = Instant{} + 100s;
  // The windows run from 10 to 15 s, 12 to 13 s and 30 to 32 s, the second lying inside the first.
  // At 11.5 s the first has 3.5 s left; at 12.5 s the two have 2.5 and 0.5.
  Impairment imp(spec_of("blackout=10/5,blackout=12/1,blackout=30/2"), start);
  EXPECT_DOUBLE_EQ(imp.blackout_remaining(start + 11500ms), 3.5);
  EXPECT_DOUBLE_EQ(imp.blackout_remaining(start + 12500ms), 2.5);  // the longer of two windows
  EXPECT_DOUBLE_EQ(imp.blackout_remaining(start + 9999ms), 0.0);
  // A window includes its start but not its end: at 10 s datagrams drop, at 15 s they pass again.
  EXPECT_DOUBLE_EQ(imp.blackout_remaining(start + 15s), 0.0);
  EXPECT_DOUBLE_EQ(imp.blackout_remaining(start - 5s), 0.0);
  EXPECT_EQ(imp.judge(Travel::Incoming, 100, start + 9999ms), Verdict::deliver(0, 1));
  EXPECT_EQ(imp.judge(Travel::Incoming, 100, start + 10s), Verdict::drop());
  EXPECT_EQ(imp.judge(Travel::Outgoing, 100, start + 14999ms), Verdict::drop());
  EXPECT_EQ(imp.judge(Travel::Outgoing, 100, start + 15s), Verdict::deliver(0, 1));
  EXPECT_EQ(imp.judge(Travel::Outgoing, 100, start + 31s), Verdict::drop());
}

TEST(ImpairmentTest, ASlotInstallsOnce) {
  ::setenv("ZELKO_NET_IMPAIR", "seed=7", 1);
  ImpairmentSlot slot;
  // "seed=7" parses but impairs nothing, so the slot stays empty and can still take an impairment
  // below.
  EXPECT_EQ(slot.in_force(false), std::nullopt);
  EXPECT_EQ(slot.installed(), nullptr);
  EXPECT_EQ(slot.judge(Travel::Outgoing, 100), Verdict::untouched());
  EXPECT_DOUBLE_EQ(slot.blackout_remaining(), 0.0);

  // A spec that impairs nothing is turned away and does not use up the slot.
  EXPECT_FALSE(slot.install(ImpairmentSpec{}));
  EXPECT_TRUE(slot.impair(0, 1, 30, 0, 0, 1));
  // The slot is taken, so the new loss is refused and the first impairment stays, as the 30 ms
  // delay below confirms.
  EXPECT_FALSE(slot.install(spec_of("loss=5")));
  ASSERT_NE(slot.installed(), nullptr);
  EXPECT_EQ(slot.installed()->spec().dir, ImpairDirection::Out);
  EXPECT_EQ(slot.judge(Travel::Outgoing, 100), Verdict::deliver(30, 1));
  EXPECT_EQ(slot.judge(Travel::Incoming, 100), Verdict::untouched());
  EXPECT_EQ(slot.in_force(false), std::nullopt);  // installed by the command line, not the environment
  ::unsetenv("ZELKO_NET_IMPAIR");
}

// Each case arms a slot of its own in a child, so that the log is the child's alone.
void arm_and_exit(const char* name, const char* value, bool viewer, bool installed_before) {
  // Runs in the child process: exit code 3 means in_force() returned a spec from the environment,
  // 0 that it returned none. Passing installed_before fills the slot first, so that the variable
  // comes too late.
  ImpairmentSlot slot;
  if (installed_before) slot.impair(5, 1, 0, 0, 0, 1);
  ::setenv(name, value, 1);
  const auto spec = slot.in_force(viewer);
  std::exit(spec.has_value() ? 3 : 0);
}

TEST(ImpairmentArmingTest, ReportsWhatItArmedRefusedOrIgnored) {
  // In this style the child starts the test program afresh instead of continuing from a fork, and
  // the variables it sets do not reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression matched against the child's error output, which is
  // why parentheses and plus signs are escaped further down. One bad entry rejects the whole
  // value: loss=5 is not applied either.
  EXPECT_EXIT(arm_and_exit("ZELKO_NET_IMPAIR", "loss=5,delay", false, false), ::testing::ExitedWithCode(0),
              "ERROR ZELKO_NET_IMPAIR not understood; nothing impaired error=\"`delay`: expected key=value\" "
              "value=\"loss=5,delay\"");
  // The code is 0 although the slot is armed, because what is in force did not come from the
  // variable.
  EXPECT_EXIT(arm_and_exit("ZELKO_NET_IMPAIR", "loss=5", false, true), ::testing::ExitedWithCode(0),
              "WARN network impairment from ZELKO_NET_IMPAIR ignored: another one is armed spec=\"loss 5%");
  EXPECT_EXIT(arm_and_exit("ZELKO_NET_IMPAIR_VIEWER", "delay=40,ws=1", true, false),
              ::testing::ExitedWithCode(3),
              "INFO network impairment in force \\(ZELKO_NET_IMPAIR_VIEWER\\) spec=\"loss 0% \\(bursts of "
              "1\\), delay "
              "40\\+0 ms");
  // The viewer variable counts only on the viewer side.
  EXPECT_EXIT(arm_and_exit("ZELKO_NET_IMPAIR_VIEWER", "delay=40", false, false), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace zelko::voice::sockets

// The audio health monitor and the stall watchdog over synthetic counter streams.
#include "voice/supervision/health.hpp"

#include <gtest/gtest.h>

namespace zelko::voice::health {
namespace {

using namespace std::chrono_literals;
using Tag = AudioHintKind::Tag;
using Kind = HintChange::Kind;

// Feeds one snapshot per second; each second adds 100 frames unless told otherwise.
class HealthFeed : public ::testing::Test {
 protected:
  HealthState state;
  AudioStats stats;
  Instant now = Instant{} + 1000s;
  bool quiet = false;
  bool real_mic = true;
  int foreground_reads = 0;

  HealthReport second(std::uint64_t silent_frames, std::uint64_t clipped = 0, std::uint64_t late = 0,
                      std::uint64_t gaps = 0) {
    now += 1s;
    stats.frames += 100;
    stats.exact_silent_frames += silent_frames;
    stats.clipped_samples += clipped;
    stats.late_frames += late;
    stats.long_gaps += gaps;
    return update(state, stats, now, quiet, real_mic, [this] {
      ++foreground_reads;
      return std::string("game.exe");
    });
  }
  HealthReport start() { return update(state, stats, now, quiet, real_mic, {}); }
  std::optional<Tag> hint() const { return state.hint ? std::optional(state.hint->tag) : std::nullopt; }
};

TEST_F(HealthFeed, FourSilentSecondsMeanASilentMicrophone) {
  start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second(100).hint_change.kind, Kind::Unchanged) << i;
  const HealthReport r = second(100);
  EXPECT_EQ(r.hint_change, (HintChange{Kind::Set, AudioHintKind{Tag::SilentMic, {}}}));
  EXPECT_EQ(hint_text(*state.hint), "Your mic sends only silence");
  quiet = true;
  EXPECT_EQ(second(100).hint_change.kind, Kind::Cleared);
  quiet = false;
  EXPECT_EQ(second(100).hint_change.kind, Kind::Set);  // the silence never stopped
  EXPECT_EQ(second(40).hint_change.kind, Kind::Cleared);
}

TEST_F(HealthFeed, NoSilenceTrackedWithoutARealMicrophone) {
  real_mic = false;
  start();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(second(100).hint_change.kind, Kind::Unchanged);
  EXPECT_EQ(state.silence_since, std::nullopt);
}

TEST_F(HealthFeed, AGatedMicrophoneIsNoticedOnceAndThenTrusted) {
  start();
  int notes = 0;
  for (int stretch = 0; stretch < 4; ++stretch) {
    for (int i = 0; i < 3; ++i) notes += second(100).gated_now;
    notes += second(0).gated_now;
    EXPECT_EQ(notes, stretch >= 2 ? 1 : 0) << stretch;
  }
  EXPECT_TRUE(state.gated);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(second(100).hint_change.kind, Kind::Unchanged);
  // A new pipeline (fewer frames) forgets the latch.
  stats = AudioStats{};
  EXPECT_EQ(update(state, stats, now, quiet, real_mic, {}).hint_change.kind, Kind::Unchanged);
  EXPECT_FALSE(state.gated);
  for (int i = 0; i < 4; ++i) second(100);
  EXPECT_EQ(hint(), Tag::SilentMic);
}

TEST_F(HealthFeed, ClippingAboveOnePercentHoldsForAMinute) {
  start();
  // 10 s of 100 frames = 480,000 samples: exactly 1 % is 4,800.
  for (int i = 0; i < 10; ++i) second(0, 480);
  EXPECT_EQ(hint(), std::nullopt);
  for (int i = 0; i < 9; ++i) second(0, 484);
  EXPECT_EQ(second(0, 484).hint_change, (HintChange{Kind::Set, AudioHintKind{Tag::ClippingMic, {}}}));
  const Instant window_end = now;
  while (now < window_end + 59s) ASSERT_EQ(second(0).hint_change.kind, Kind::Unchanged);
  EXPECT_EQ(second(0).hint_change.kind, Kind::Cleared);
}

TEST_F(HealthFeed, TwoStarvedMinutesInARowRaiseTheHint) {
  start();
  struct Minute {
    std::uint64_t late;
    std::uint64_t gaps;
    bool starved;
    std::optional<Tag> hint;
  };
  const Minute minutes[] = {
      {2, 1, false, std::nullopt},    // 3: not starved
      {2, 2, true, std::nullopt},     // 4: starved, the first in a row
      {0, 301, false, std::nullopt},  // a jump of 301 gaps counts as 0
      {4, 0, true, std::nullopt},    {1, 3, true, Tag::Starved},
      {0, 0, false, std::nullopt},  // one clean minute drops it
  };
  for (const auto& m : minutes) {
    SCOPED_TRACE(::testing::Message() << "minute row " << (&m - minutes));
    HealthReport last;
    for (int i = 0; i < 60; ++i) last = second(0, 0, i == 30 ? m.late : 0, i == 30 ? m.gaps : 0);
    EXPECT_EQ(last.starved.has_value(), m.starved) << m.late << "+" << m.gaps;
    if (last.starved) {
      EXPECT_EQ(*last.starved, (Starvation{"game.exe", m.late, m.gaps}));
    }
    EXPECT_EQ(hint(), m.hint) << m.late << "+" << m.gaps;
  }
  EXPECT_EQ(foreground_reads, 3);
}

TEST_F(HealthFeed, HintsHaveAnOrder) {
  start();
  // Starved for two minutes while clipping: clipping wins.
  for (int i = 0; i < 120; ++i) second(0, 10000, i % 60 == 5 ? 5 : 0);
  EXPECT_EQ(hint(), Tag::ClippingMic);
  stats.echo_leaking = true;
  second(0, 10000);
  EXPECT_EQ(hint(), Tag::MicHearsSpeakers);
  for (int i = 0; i < 4; ++i) second(100, 10000);
  EXPECT_EQ(hint(), Tag::SilentMic);
  stats.echo_leaking = false;
  second(0);
  EXPECT_EQ(hint(), Tag::ClippingMic);
  quiet = true;  // muted: neither clipping nor echo, but a starved PC still is one
  for (int i = 0; i < 59; ++i) second(0, 0, i == 10 ? 5 : 0);
  EXPECT_EQ(hint(), Tag::Starved);
  EXPECT_EQ(state.hint->app, "game.exe");
}

TEST(WatchdogTest, ReportsEachStallOnceAfterProgress) {
  WatchdogState state;
  AudioStats s;
  Instant now = Instant{} + 10s;
  const auto tick = [&](Duration dt, std::uint64_t cap, std::uint64_t ren, std::uint64_t frames) {
    now += dt;
    s.capture_callbacks += cap;
    s.render_callbacks += ren;
    s.frames += frames;
    return watchdog(state, s, now);
  };
  EXPECT_EQ(tick(0s, 0, 0, 0), std::nullopt);  // first snapshot
  EXPECT_EQ(tick(1s, 0, 0, 0), std::nullopt);  // nothing ever moved: never a stall
  EXPECT_EQ(tick(1s, 100, 100, 100), std::nullopt);
  EXPECT_EQ(tick(499ms, 100, 0, 100), std::nullopt);
  EXPECT_EQ(tick(1ms, 100, 0, 100), "speakers");
  EXPECT_EQ(tick(1s, 100, 0, 100), std::nullopt);  // once, until progress re-arms it
  // Capture and frames stop in the same second: the microphone is named, both trackers report.
  EXPECT_EQ(tick(1s, 0, 100, 0), "microphone");
  EXPECT_EQ(tick(1s, 0, 100, 0), std::nullopt);
  EXPECT_EQ(tick(1s, 100, 100, 0), std::nullopt);  // the frames tracker already reported
  s = AudioStats{};                                // reopened: counters back to 0
  EXPECT_EQ(tick(1s, 0, 0, 0), std::nullopt);
  EXPECT_EQ(tick(1s, 10, 10, 0), std::nullopt);
  EXPECT_EQ(tick(1s, 10, 10, 10), std::nullopt);
  EXPECT_EQ(tick(1s, 10, 10, 0), "audio pipeline");
}

}  // namespace
}  // namespace zelko::voice::health

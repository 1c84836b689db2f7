/*
 * Feeds tones, level sequences and clicks to the meters, gain control, ducker, compressors and
 * limiter, and checks their gains against dB arithmetic. Signals come in frames of 480 samples, 10
 * ms at 48 kHz. The processors keep state from frame to frame, so a case either counts frames
 * exactly or runs enough of them for the gain to settle. Later checks in a case often rely on the
 * state left by earlier calls, so their order matters.
 */
#include "audio/dynamics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zelko::audio::dynamics {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The level is RMS, so the peak is sqrt(2) higher: -12 dBFS is 0.251 RMS and 0.355 peak. Passing
// the number of samples already made as offset continues the phase across frames.
std::vector<float> sine(float rms_dbfs, float hz, std::size_t n, std::size_t offset = 0) {
  std::vector<float> v(n);
  const float amp = std::pow(10.0f, rms_dbfs / 20.0f) * std::sqrt(2.0f);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amp * static_cast<float>(std::sin(2 * kPi * hz * static_cast<double>(i + offset) / 48000.0));
  return v;
}

TEST(Levels, MeterFloorsAndClamps) {
  const std::vector<float> silence(480, 0.0f);
  EXPECT_EQ(level_db(silence), -90.0f);
  EXPECT_EQ(level_db({}), -90.0f);
  EXPECT_EQ(level_meter(silence), -60.0f);
  // 1e-7 is -140 dB, which shows that the floor also holds for a signal that is not exactly zero.
  const std::vector<float> tiny(480, 1e-7f);
  EXPECT_EQ(level_db(tiny), -90.0f);
  EXPECT_NEAR(level_db(sine(-12, 1000, 480)), -12.0f, 0.05f);
  const std::vector<float> full(480, 1.0f);
  EXPECT_NEAR(level_meter(full), 0.0f, 1e-6);
}

TEST(LevelTracker, SteadyLevelIsNoise) {
  LevelTracker t;
  int outputs = 0;
  for (int i = 0; i < 400; ++i)
    if (t.update(-30.0f, true)) ++outputs;
  EXPECT_EQ(outputs, 0);
  EXPECT_NEAR(t.floor_db(), -30.0f, 0.1f);
  EXPECT_FALSE(t.speech());
}

// Speech-like: alternating levels well above a quiet floor.
TEST(LevelTracker, FirstLevelComesOnTheSixtiethSpeechFrame) {
  LevelTracker t;
  // Quiet frames first settle the noise floor, so that the levels that follow stand out as speech.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(t.update(-70.0f, true));
  int first = -1;
  for (int k = 1; k <= 100 && first < 0; ++k) {
    const float x = (k % 2) ? -20.0f : -26.0f;
    if (t.update(x, true)) first = k;
  }
  EXPECT_EQ(first, 60);
  // Speech not possible: nothing comes out and the run restarts.
  LevelTracker u;
  for (int i = 0; i < 20; ++i) u.update(-70.0f, true);
  for (int k = 1; k <= 100; ++k) EXPECT_FALSE(u.update((k % 2) ? -20.0f : -26.0f, false));
}

TEST(CaptureAgc, RaisesQuietSpeechAtThreeHundredthsOfADbPerFrame) {
  CaptureAgc agc;
  for (int i = 0; i < 20; ++i) agc.update(-70.0f, true);
  for (int k = 1; k <= 200; ++k) agc.update((k % 2) ? -30.0f : -36.0f, true);
  // Outputs began at the 60th speech frame: 141 steps of 0.03 dB.
  EXPECT_NEAR(agc.correction_db(), 141 * 0.03f, 0.01f);
  EXPECT_NEAR(agc.linear_gain(), 1.62742f, 2e-3f);  // 10^(4.23 / 20)
  // Echo blocks the tracker: the correction holds.
  const float held = agc.correction_db();
  const std::vector<float> loud = sine(-30, 300, 480);
  for (int k = 0; k < 100; ++k) agc.gain(loud, 0.9f, true, true);
  EXPECT_EQ(agc.correction_db(), held);
}

TEST(Leveling, TuningAndCorrectionRules) {
  Leveling l;
  // Out of range is clamped to 12 dB, while NaN is ignored and keeps the previous value.
  l.set_correction(20.0f);
  EXPECT_EQ(l.correction_db(), 12.0f);
  l.set_correction(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(l.correction_db(), 12.0f);
  Tuning t;
  // The lower maximum also pulls the correction already in force from 12 down to 5. The slew is
  // limited to 0.12 dB a frame, 12 dB/s at 100 frames a second, and the infinite target leaves
  // -20.
  t.max_correction_db = 5;
  t.slew_db_per_s = 100;
  t.target_dbfs = std::numeric_limits<float>::infinity();
  l.set_tuning(t);
  EXPECT_EQ(l.correction_db(), 5.0f);
  EXPECT_NEAR(l.linear_gain(), 1.778279f, 1e-5);  // 10^(5 / 20)
  EXPECT_FLOAT_EQ(l.slew_db_per_frame(), 0.12f);
  EXPECT_EQ(l.target_dbfs(), -20.0f);
}

TEST(Ducker, ReachesMinusTwentyInTwoFramesAndRecoversInEight) {
  Ducker d;
  std::vector<float> f(480, 1.0f);
  d.apply(f, true);
  EXPECT_EQ(d.duck_db(), -10.0f);
  // A linear ramp from 1 to 10^(-10 / 20) over the frame.
  EXPECT_NEAR(f[479], 0.316228f, 1e-5);
  EXPECT_NEAR(f[0], 0.998575f, 1e-5);
  // Halfway through the ramp: 1 - 0.5 * (1 - 0.316228) = 0.658114.
  EXPECT_NEAR(f[239], 0.658114f, 1e-5);
  d.apply(f, true);
  EXPECT_EQ(d.duck_db(), -20.0f);
  // Recovery covers 20 dB in eight frames, so after seven some ducking must remain.
  for (int i = 0; i < 7; ++i) d.apply(f, false);
  EXPECT_LT(d.duck_db(), 0.0f);
  d.apply(f, false);
  EXPECT_EQ(d.duck_db(), 0.0f);
  std::vector<float> g(480, 0.5f);
  d.apply(g, false);
  EXPECT_EQ(g[200], 0.5f);
}

TEST(CaptureCompressor, LightTakesTwoThirdsOfTheLevelAboveMinus24) {
  CaptureCompressor c(Compressor::Light);
  std::vector<float> f;
  for (int i = 0; i < 300; ++i) {
    f = sine(-12, 1000, 480, static_cast<std::size_t>(i) * 480);
    c.process(f);
  }
  // The tone is 12 dB above -24. Two thirds of that, 8 dB, is taken off, which leaves -20.
  EXPECT_NEAR(level_db(f), -20.0f, 0.6f);
  EXPECT_NEAR(c.gain_db(), -8.0f, 0.6f);
  c.set_mode(Compressor::Off);
  // Switching off clears the gain at once rather than releasing it slowly, and samples then pass
  // bit for bit.
  EXPECT_EQ(c.gain_db(), 0.0f);
  auto g = sine(-12, 1000, 480);
  const auto before = g;
  c.process(g);
  EXPECT_EQ(g, before);
}

TEST(FriendCompressor, PresetThresholdsFollowTheTarget) {
  struct Case {
    audio::Leveling mode;
    float tone_db;
    float expect_db;
    float tol;
  };
  // Gentle at -20: threshold -12, 2/3 above it; Firm at -20: threshold -16, 5/6 above it, +1.5 dB makeup.
  const Case cases[] = {
      {audio::Leveling::Gentle, -16, -16, 0.3f},      {audio::Leveling::Gentle, -3, -12 + 3, 0.6f},
      {audio::Leveling::Firm, -22, -22 + 1.5f, 0.3f}, {audio::Leveling::Firm, -4, -16 + 2 + 1.5f, 0.6f},
      {audio::Leveling::Off, -4, -4, 0.01f},
  };
  // Gentle at -3 is 9 dB over its threshold of -12 and keeps a third: -9. Firm at -4 is 12 dB over
  // -16 and keeps a sixth, 2 dB, plus makeup: -12.5. The -16 and -22 tones lie below their
  // thresholds and show that only makeup is added there.
  for (const auto& c : cases) {
    FriendCompressor fc;
    fc.configure(c.mode, -20.0f);
    std::vector<float> f;
    for (int i = 0; i < 300; ++i) {
      f = sine(c.tone_db, 1000, 480, static_cast<std::size_t>(i) * 480);
      fc.process(f);
    }
    EXPECT_NEAR(level_db(f), c.expect_db, c.tol) << static_cast<int>(c.mode) << " " << c.tone_db;
  }
}

TEST(Limiter, ClickIsDelayedAndHeldUnderTheCeiling) {
  Limiter lim(-1.0f);
  std::vector<float> f(480, 0.5f);
  // The limiter delays by 48 samples, so the click comes out at 148 and the first 48 outputs are
  // the empty delay line.
  f[100] = 1.0f;
  lim.process(f);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(f[i], 0.0f);
  EXPECT_LE(f[148], 0.8913f);
  EXPECT_NEAR(f[148], 0.891250908f, 1e-4);
  // The gain ramps down over the 48 samples before the click.
  EXPECT_EQ(f[99], 0.5f);
  for (int i = 99; i < 147; ++i) EXPECT_LT(f[i + 1], f[i]) << i;
  for (float x : f) EXPECT_LE(std::fabs(x), 0.8913f);
  lim.set_ceiling(std::numeric_limits<float>::quiet_NaN());
  EXPECT_NEAR(lim.ceiling(), 0.891250908f, 1e-6);
  lim.set_ceiling(-20);
  EXPECT_NEAR(lim.ceiling(), 0.501187f, 1e-5);  // held at -6 dB
  // The first round still lets out samples delayed from the earlier block. Only in the second does
  // the output consist of nothing but what the NaN input became.
  for (int round = 0; round < 2; ++round) {
    std::vector<float> bad(480, std::numeric_limits<float>::quiet_NaN());
    lim.process(bad);
    if (round == 1) {
      for (float x : bad) EXPECT_EQ(x, 0.0f);
    }
  }
}

}  // namespace
}  // namespace zelko::audio::dynamics

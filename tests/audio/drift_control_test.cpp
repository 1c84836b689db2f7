#include "audio/drift_control.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zelko::audio {
namespace {

TEST(DriftControl, HeldAtTargetStaysAtOneAndAFullerRingSlowsPlayback) {
  DriftControl held(48000, 1440);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(held.update(1440.0), 1.0);
  DriftControl d(48000, 1440);
  const double r = d.update(2400.0);
  EXPECT_NEAR(d.fill_average(), 1449.6, 1e-9);
  EXPECT_NEAR(r, 0.99991992, 1e-8);
}

TEST(DriftControl, RatioNeverLeavesATenthOfAPercent) {
  DriftControl d(48000, 1440);
  for (int i = 0; i < 2000; ++i) {
    const double r = d.update(i % 2 ? 1e9 : -1e9);
    EXPECT_GE(r, 0.999);
    EXPECT_LE(r, 1.001);
  }
}

TEST(DriftControl, LateFramesRaiseTheTargetUntilTheWindowAfterTheirs) {
  struct Case {
    std::uint64_t gap_us;
    double raise_samples;
  };
  for (const Case& c : {Case{10000, 0}, Case{25000, 720}, Case{60000, 1440}, Case{5000, 0}}) {
    DriftControl d(48000, 1440);
    d.note_gap(c.gap_us);
    EXPECT_DOUBLE_EQ(d.target() - 1440.0, c.raise_samples) << c.gap_us;
  }
  DriftControl d(48000, 1440);
  d.note_gap(25000);
  for (int i = 1; i < 500; ++i) d.note_gap(1000);  // ends the first window: held
  EXPECT_DOUBLE_EQ(d.target(), 1440.0 + 720.0);
  for (int i = 0; i < 499; ++i) d.note_gap(1000);
  EXPECT_DOUBLE_EQ(d.target(), 1440.0 + 720.0);
  d.note_gap(1000);  // the next window closes clean
  EXPECT_DOUBLE_EQ(d.target(), 1440.0);
}

// Closes the loop: the pipeline writes 480 x ratio samples a frame while the
// speakers drain at their own clock. The ratio must settle on the speakers'
// clock error, with the right sign, and keep the fill near the target.
TEST(DriftControl, SteersThePlaybackRatioOntoTheSpeakersClock) {
  for (const double ppm : {300.0, -300.0, 0.0}) {
    DriftControl d(48000, 1440);
    double fill = 1440.0;
    double ratio = 1.0;
    for (int frame = 0; frame < 60000; ++frame) {  // 10 minutes
      fill += 480.0 * ratio - 480.0 * (1.0 + ppm * 1e-6);
      ratio = d.update(fill);
    }
    EXPECT_NEAR((ratio - 1.0) * 1e6, ppm, 15.0) << ppm;
    EXPECT_NEAR(fill, 1440.0, 48.0) << ppm;
  }
}

}  // namespace
}  // namespace zelko::audio

#include "audio/echo_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace zelko::audio {
namespace {

// Far levels stepping between -50 and -20 dB at random, held 1-4 frames.
std::vector<float> stepping_far(int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> far;
  while (static_cast<int>(far.size()) < frames) {
    const float level = rng() % 2 ? -20.0f : -50.0f;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) far.push_back(level);
  }
  far.resize(frames);
  return far;
}

struct Feed {
  echo::EchoDetector det{false};
  std::vector<float> far;
  int lag = 25;
  float loss_db = 15.0f;

  float mic_at(int f) const { return f >= lag ? far[f - lag] - loss_db : -60.0f; }
  void frame(int f, float mic) {
    det.push_far(far[f]);
    det.process(mic);
  }
};

TEST(EchoDetector, LocksOntoTheEchoLag) {
  Feed feed;
  feed.far = stepping_far(400, 1);
  int locked_at = -1;
  for (int f = 0; f < 400; ++f) {
    feed.frame(f, feed.mic_at(f));
    if (locked_at < 0 && feed.det.locked()) locked_at = f;
  }
  ASSERT_GE(locked_at, 0);
  EXPECT_EQ(feed.det.locked_lag(), 25);
  EXPECT_GT(feed.det.correlation(), 0.9f);
  EXPECT_NEAR(feed.det.level_difference(), 15.0f, 0.5f);
  // Three matching analyses once the microphone history holds the echo.
  EXPECT_LE(locked_at, 100 + 25 + 40);
  EXPECT_TRUE(feed.det.echo_only());
}

TEST(EchoDetector, NearTalkAboveTheEchoHoldsTalkAndLockExpires) {
  Feed feed;
  feed.far = stepping_far(700, 2);
  for (int f = 0; f < 300; ++f) feed.frame(f, feed.mic_at(f));
  ASSERT_TRUE(feed.det.locked());
  // Near-end talk 10+ dB over the expected echo.
  feed.frame(300, feed.det.expected_echo() + 12.0f);
  EXPECT_EQ(feed.det.talk_hold(), 20u);
  EXPECT_FALSE(feed.det.echo_only());
  for (int f = 301; f < 321; ++f) feed.frame(f, feed.mic_at(f));
  EXPECT_EQ(feed.det.talk_hold(), 0u);
  EXPECT_TRUE(feed.det.echo_only());

  // The microphone goes quiet: once the analyses stop confirming the lock
  // (the history still holds echo for a while) it ends 1 s later.
  int unlocked_at = -1;
  for (int f = 321; f < 700 && unlocked_at < 0; ++f) {
    feed.frame(f, -60.0f);
    if (!feed.det.locked()) unlocked_at = f;
  }
  ASSERT_GE(unlocked_at, 0);
  EXPECT_GE(unlocked_at - 321, 100);
  EXPECT_LE(unlocked_at - 321, 200);
}

TEST(EchoDetector, SilentFarEndNeverLocks) {
  echo::EchoDetector det(false);
  std::mt19937 rng(3);
  for (int f = 0; f < 500; ++f) {
    det.push_far(-90.0f);
    EXPECT_FALSE(det.process(-60.0f + static_cast<float>(rng() % 40)));
  }
  EXPECT_LT(det.deviation(), 6.0f);
}

TEST(EchoDetector, ForcedLeakAndBadLevels) {
  echo::EchoDetector det(true);
  det.push_far(std::nanf(""));
  EXPECT_TRUE(det.process(std::nanf("")));
  EXPECT_TRUE(det.echo_only());
  EXPECT_FALSE(det.locked());
  det.push_far(INFINITY);
  EXPECT_TRUE(det.process(-INFINITY));
}

}  // namespace
}  // namespace zelko::audio

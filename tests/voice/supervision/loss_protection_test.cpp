// Redundant copies, the encoder's expected loss and the economy's encoder settings.
#include "voice/supervision/loss_protection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelko::voice::engine {
namespace {

TEST(LossProtectionTest, RedundancyRisesAtOnceAndFallsAfterTenQuietSeconds) {
  RedundancyState s;
  EXPECT_EQ(adapt_redundancy(s, 0.04f), std::nullopt);
  EXPECT_EQ(adapt_redundancy(s, 0.05f), 2);
  EXPECT_EQ(adapt_redundancy(s, 0.04f), std::nullopt);  // kept
  // Nine quiet readings, one short of the ten needed. If 0.035 did not restart the count, the
  // first reading of the next loop would be the tenth and return 0 there.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(adapt_redundancy(s, 0.01f), std::nullopt);
  EXPECT_EQ(adapt_redundancy(s, 0.035f), std::nullopt);  // restarts the count
  for (int i = 0; i < 9; ++i) ASSERT_EQ(adapt_redundancy(s, 0.0f), std::nullopt);
  EXPECT_EQ(adapt_redundancy(s, 0.0f), 0);
  EXPECT_EQ(s.quiet_seconds, 0u);
  EXPECT_EQ(red_switch_value(2, false), 2);
  EXPECT_EQ(red_switch_value(2, true), 0);
}

TEST(LossProtectionTest, WantedPercentages) {
  struct Case {
    float loss;
    std::uint8_t percent;
  };
  // From 1 % loss up, the results fit the loss plus two points, rounded and capped at 25: 0.0499
  // gives 6.99, so 7, and 0.3 would give 32, so 25. Below 1 %, and for NaN, it is 0.
  for (const Case c : {Case{0.004f, 0}, Case{0.0099f, 0}, Case{0.01f, 3}, Case{0.0499f, 7}, Case{0.05f, 7},
                       Case{0.2f, 22}, Case{0.3f, 25}, Case{1.0f, 25}, Case{std::nanf(""), 0}}) {
    EXPECT_EQ(wanted_loss_percent(c.loss), c.percent) << c.loss;
  }
}

TEST(LossProtectionTest, ExpectedLossRisesAtOnceAndFallsOnTheTenthLowerReading) {
  ExpectedLossState s;  // starts at 10 %
  const auto one = [&](LossReading r) {
    return adapt_expected_loss(s, std::vector<LossReading>{r, std::nullopt});
  };
  // A second without any reading must not count as a lower one, or the ninth 0.05 below would
  // already bring the change.
  EXPECT_EQ(adapt_expected_loss(s, std::vector<LossReading>{std::nullopt}), std::nullopt);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(one(0.05f), std::nullopt);  // 7 %
  // The percentage comes from the largest reading, 0.05, while the reported loss is the latest
  // one, 0.0.
  EXPECT_EQ(one(0.0f), (ExpectedLossChange{7, 0.0f}));              // the largest of the ten lower ones
  EXPECT_EQ(one(0.2f), (ExpectedLossChange{22, 0.2f}));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(one(0.05f), std::nullopt);
  // 0.2 wants the 22 % already set, so nothing changes, but the five lower readings before it are
  // lost and ten new ones are needed.
  EXPECT_EQ(one(0.2f), std::nullopt);  // equal: the count starts again
  for (int i = 0; i < 9; ++i) ASSERT_EQ(one(0.05f), std::nullopt);
  EXPECT_EQ(one(0.01f), (ExpectedLossChange{7, 0.01f}));
  // The worst friend counts; NaN readings do not.
  EXPECT_EQ(adapt_expected_loss(s, std::vector<LossReading>{0.01f, std::nanf(""), 0.3f}),
            (ExpectedLossChange{25, 0.3f}));
}

TEST(LossProtectionTest, AReopenedPipelineFollowsTheEconomy) {
  // With the economy on, 12 becomes 0 and 64000 becomes 24000; with it off, both values pass
  // through as given.
  EXPECT_EQ(encoder_protection(true, 12, 64000), (EncoderProtection{0, 24000}));
  EXPECT_EQ(encoder_protection(false, 12, 48000), (EncoderProtection{12, 48000}));
}

}  // namespace
}  // namespace zelko::voice::engine

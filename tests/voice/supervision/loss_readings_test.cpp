// The friends' loss readings, the upload economy and the stream share.
#include "voice/supervision/loss_readings.hpp"

#include <gtest/gtest.h>

#include "voice/supervision/uplink.hpp"

namespace zelko::voice {
namespace {

using namespace std::chrono_literals;
using engine::loss_reading;
using engine::LossSnapshot;

TEST(LossReadingTest, SpansTheLastReportIntervals) {
  LossSnapshot none;
  EXPECT_EQ(loss_reading(none), std::nullopt);

  LossSnapshot one;
  one.record(1000, 0, 64);
  EXPECT_EQ(loss_reading(one), 0.25f);

  LossSnapshot still;  // the sequence did not advance: the fraction stands
  still.record(1000, 5, 32);
  still.record(1000, 9, 32);
  EXPECT_EQ(loss_reading(still), 0.125f);

  LossSnapshot ring;  // six reports: newest is the 6th, oldest the 3rd
  const std::uint32_t seqs[] = {100, 200, 300, 400, 500, 600};
  const std::int32_t lost[] = {0, 50, 60, 70, 80, 90};
  for (int i = 0; i < 6; ++i) ring.record(seqs[i], lost[i], 0);
  EXPECT_FLOAT_EQ(*loss_reading(ring), 30.0f / 300.0f);

  LossSnapshot down;  // duplicates counted back: never a negative loss
  down.record(100, 20, 10);
  down.record(200, 10, 10);
  EXPECT_EQ(loss_reading(down), 0.0f);

  LossSnapshot capped;
  capped.record(100, 0, 0);
  capped.record(110, 50, 0);
  EXPECT_EQ(loss_reading(capped), 1.0f);

  LossSnapshot wrap;  // 32-bit wrap of the extended sequence still counts forward
  wrap.record(0xFFFFFFF0u, 0, 0);
  wrap.record(0x10u, 8, 0);
  EXPECT_FLOAT_EQ(*loss_reading(wrap), 8.0f / 32.0f);

  for (const std::uint32_t jump : {1'048'576u, 1'048'577u}) {
    LossSnapshot restarted;
    restarted.record(5, 0, 128);
    restarted.record(5 + jump, 1000, 128);
    EXPECT_FLOAT_EQ(*loss_reading(restarted), jump == 1'048'576u ? 1000.0f / jump : 0.5f) << jump;
  }
}

class EconomyTest : public ::testing::Test {
 protected:
  uplink::EconomyState state;
  Instant now = Instant{} + 100s;

  // `seconds` seconds of these readings; the change of the last second that changed something.
  uplink::EconomyChange run(int seconds, const std::vector<std::pair<UserId, engine::LossReading>>& losses) {
    auto last = uplink::EconomyChange::Unchanged;
    for (int i = 0; i < seconds; ++i) {
      now += 1s;
      const auto c = uplink::economy_update(state, losses, now);
      if (c != uplink::EconomyChange::Unchanged) last = c;
    }
    return last;
  }
};

TEST_F(EconomyTest, TwoLossyFriendsForTwentySecondsTurnItOn) {
  EXPECT_EQ(run(19, {{UserId{1}, 0.06f}, {UserId{2}, 0.06f}}), uplink::EconomyChange::Unchanged);
  EXPECT_EQ(run(1, {{UserId{1}, 0.06f}, {UserId{2}, 0.06f}}), uplink::EconomyChange::TurnedOn);
  EXPECT_EQ(state.lossy, 2u);
  EXPECT_EQ(state.of, 2u);
  EXPECT_EQ(state.worst_pct, 6u);
  // A friend that stops reporting drops out after 5 s, and one friend alone is no majority.
  EXPECT_EQ(run(5, {{UserId{1}, 0.06f}, {UserId{2}, std::nullopt}}), uplink::EconomyChange::Unchanged);
  EXPECT_EQ(run(1, {{UserId{1}, 0.06f}, {UserId{2}, std::nullopt}}), uplink::EconomyChange::TurnedOff);
  EXPECT_EQ(state.of, 1u);
  EXPECT_EQ(state.worst_pct, std::nullopt);
}

TEST_F(EconomyTest, OneFriendAloneNeverTurnsItOn) {
  EXPECT_EQ(run(60, {{UserId{1}, 0.5f}}), uplink::EconomyChange::Unchanged);
}

TEST_F(EconomyTest, ThresholdHasHysteresis) {
  const std::vector<std::pair<UserId, engine::LossReading>> mild = {
      {UserId{1}, 0.03f}, {UserId{2}, 0.03f}, {UserId{3}, 0.0f}};
  EXPECT_EQ(run(40, mild), uplink::EconomyChange::Unchanged);  // 3 % is below 5 %: not from off
  EXPECT_EQ(run(30, {{UserId{1}, 0.08f}, {UserId{2}, 0.08f}, {UserId{3}, 0.0f}}),
            uplink::EconomyChange::TurnedOn);
  EXPECT_EQ(run(40, mild), uplink::EconomyChange::Unchanged);  // but 3 % keeps it on
  EXPECT_TRUE(state.on);
  EXPECT_EQ(state.worst_pct, 3u);
  // A friend who leaves the list is forgotten at once.
  EXPECT_EQ(run(1, {{UserId{1}, 0.03f}, {UserId{3}, 0.0f}}), uplink::EconomyChange::TurnedOff);
  EXPECT_FALSE(uplink::economy_reset(state));
  EXPECT_EQ(run(30, {{UserId{1}, 0.08f}, {UserId{2}, 0.08f}}), uplink::EconomyChange::TurnedOn);
  EXPECT_TRUE(uplink::economy_reset(state));
  EXPECT_TRUE(state.history.empty());
}

TEST(StreamShareTest, ClimbsOnBadSecondsAndFallsBackSlowly) {
  uplink::UplinkState state;
  const std::vector<uplink::UplinkRow> lossy = {{std::nullopt, 0.02f, UserId{1}}};
  const std::vector<uplink::UplinkRow> clean = {{std::nullopt, 0.0f, UserId{1}}};
  EXPECT_EQ(uplink::update(state, lossy), std::nullopt);
  EXPECT_EQ(uplink::update(state, lossy), std::nullopt);
  EXPECT_EQ(uplink::update(state, lossy), 0.7f);
  for (int i = 0; i < 29; ++i) ASSERT_EQ(uplink::update(state, clean), std::nullopt);
  EXPECT_EQ(uplink::update(state, clean), 1.0f);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(uplink::update(state, clean), std::nullopt);
  // Up to the last level only.
  std::vector<float> shares;
  for (int i = 0; i < 15; ++i) {
    if (auto s = uplink::update(state, lossy)) shares.push_back(*s);
  }
  EXPECT_EQ(shares, (std::vector<float>{0.7f, 0.5f, 0.35f}));
  EXPECT_EQ(uplink::update(state, {}), std::nullopt);
  EXPECT_TRUE(state.rtt_floor.empty());
}

TEST(StreamShareTest, RoundTripJumpsAgainstACreepingFloorAndHalfIsAMajority) {
  uplink::UplinkState state;
  const auto row = [](std::uint32_t rtt, UserId user) { return uplink::UplinkRow{rtt, 0.0f, user}; };
  uplink::update(state, {row(30, UserId{1})});
  EXPECT_FLOAT_EQ(state.rtt_floor[UserId{1}], 30.0f);
  uplink::update(state, {row(50, UserId{1})});  // floor 30.3: 50 < 60.6, no jump
  EXPECT_FLOAT_EQ(state.rtt_floor[UserId{1}], 30.3f);
  EXPECT_EQ(state.bad_seconds, 0u);
  uplink::update(state, {row(70, UserId{1})});  // floor 30.603: a jump
  EXPECT_EQ(state.bad_seconds, 1u);
  uplink::update(state, {row(20, UserId{1})});  // falls at once
  EXPECT_FLOAT_EQ(state.rtt_floor[UserId{1}], 20.0f);

  uplink::UplinkState four;
  const std::vector<uplink::UplinkRow> rows = {{std::nullopt, 0.05f, UserId{1}},
                                               {std::nullopt, 0.05f, UserId{2}},
                                               {std::nullopt, 0.0f, UserId{3}},
                                               {std::nullopt, std::nullopt, UserId{4}}};
  uplink::update(four, rows);
  EXPECT_EQ(four.bad_seconds, 1u);
  uplink::update(four, {rows[0], rows[2], rows[3]});  // one of three is no majority
  EXPECT_EQ(four.bad_seconds, 0u);
}

}  // namespace
}  // namespace zelko::voice

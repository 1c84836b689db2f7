// Incoming loss on most links: a majority rule over 30 s of every friend's figures.
#include "voice/model/loss_majority.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelko::voice::model {
namespace {

using namespace std::chrono_literals;

// Per second, a friend delivers `delivered` packets and loses `lost` of them unrecovered.
struct Rate {
  std::uint64_t delivered;
  std::uint64_t lost;
};

// Feeds the detector one sample per friend per second and notes in which second of the run a
// change came back.
class LossTest : public ::testing::Test {
 protected:
  LossMajority loss;
  Instant now = Instant{} + 1000s;
  // Running counts since the connection began, as update() takes them, not per-second figures.
  // They carry over between calls of run(), so a second run goes on from the first; setting an
  // entry to zero imitates a new connection.
  std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> totals;
  std::vector<std::pair<int, LossChange>> changes;  // second of the run, change
  int second = 0;

  // Runs `seconds` seconds with these friends' rates; the others are not heard.
  void run(int seconds, const std::map<std::int64_t, Rate>& rates) {
    for (int s = 0; s < seconds; ++s) {
      now += 1s;
      ++second;
      for (const auto& [id, rate] : rates) {
        auto& [d, u] = totals[id];
        d += rate.delivered;
        u += rate.lost;
        const LossChange c = loss.update(UserId{id}, d, u, now);
        if (c != LossChange::NoChange) changes.emplace_back(second, c);
      }
    }
  }
};

// The percentage is lost / (delivered + lost): 3 / (47 + 3) = 6 %, and 19 / 1000 = 1.9 %, just
// under the 2 % at which a running majority ends.
constexpr Rate kSix{47, 3};    // 6 %
constexpr Rate kThree{97, 3};  // 3 %
constexpr Rate kLow{981, 19};  // 1.9 %
constexpr Rate kClean{50, 0};

TEST_F(LossTest, OneFriendNeverMakesAMajority) {
  run(60, {{1, kSix}});
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(loss.friends_counted(), 1u);
}

// One of two is exactly half, so a majority has to be more than half.
TEST_F(LossTest, OneOfTwoIsNoMajority) {
  run(60, {{1, kSix}, {2, kClean}});
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(loss.lossy(), 1u);
  EXPECT_EQ(loss.friends_counted(), 2u);
}

TEST_F(LossTest, TwoOfThreeBeginAfterTenSecondsAndHoldAtTwoPercent) {
  run(45, {{1, kSix}, {2, kSix}, {3, kClean}});
  // Figures exist from second 31 (the history covers 30 s); the majority must hold 10 s.
  ASSERT_EQ(changes, (std::vector<std::pair<int, LossChange>>{{41, LossChange::Began}}));
  EXPECT_TRUE(loss.on());
  EXPECT_EQ(loss.worst_pct(), 6u);
  EXPECT_EQ(loss.lossy(), 2u);
  // 40 s is longer than the 30 s window, so by the end none of the 6 % seconds are left in the
  // figures.
  run(40, {{1, kThree}, {2, kThree}, {3, kClean}});
  EXPECT_TRUE(loss.on()) << "while on, 3 % still counts as lossy";
  EXPECT_EQ(loss.worst_pct(), 3u);
  run(40, {{1, kLow}, {2, kLow}, {3, kClean}});
  EXPECT_FALSE(loss.on());
  EXPECT_EQ(changes.back().second, LossChange::Ended);
}

TEST_F(LossTest, AFriendNotHeardFor5sDropsOut) {
  run(45, {{1, kSix}, {2, kSix}, {3, kClean}});
  ASSERT_TRUE(loss.on());
  // Friend 2 was last heard in second 45. In second 50 the gap is exactly 5 s and it still counts;
  // in second 51 it drops out, leaving one lossy friend of two.
  run(5, {{1, kSix}, {3, kClean}});
  EXPECT_TRUE(loss.on()) << "5 s without a figure still counts";
  run(1, {{1, kSix}, {3, kClean}});
  EXPECT_FALSE(loss.on());
}

TEST_F(LossTest, CountersThatStartAgainRestartTheHistory) {
  // Figures exist from second 31, so the majority has held for 4 s here, short of the 10 s it
  // needs.
  run(35, {{1, kSix}, {2, kSix}, {3, kClean}});
  totals[2] = {0, 0};  // friend 2 has a new connection
  // The new history starts in second 36 and spans 28 s in second 64, so just friends 1 and 3 have
  // a figure.
  run(29, {{1, kSix}, {2, kSix}, {3, kClean}});
  EXPECT_EQ(loss.friends_counted(), 2u) << "no figure for 2 until its history covers 30 s again";
  EXPECT_TRUE(changes.empty());
}

TEST_F(LossTest, TooFewPacketsGiveNoFigure) {
  // 1 of 16 is above 6 %, so it is the low packet count, not the loss, that withholds the figure.
  run(40, {{1, Rate{15, 1}}, {2, Rate{15, 1}}});  // 480 expected over 30 s
  EXPECT_EQ(loss.friends_counted(), 0u);
}

TEST_F(LossTest, ResetForgetsEverything) {
  run(45, {{1, kSix}, {2, kSix}, {3, kClean}});
  loss.reset();
  EXPECT_FALSE(loss.on());
  // The counters in totals go on, but 20 s of new samples cannot cover the 30 s window.
  run(20, {{1, kSix}, {2, kSix}, {3, kClean}});
  EXPECT_EQ(loss.friends_counted(), 0u);
}

}  // namespace
}  // namespace zelko::voice::model

namespace zelko::voice::model {
namespace {

// The limit is inclusive: a newest sample 5 s old stays, one 5001 ms old goes. With a list as
// third argument, friend 1 goes too, although its sample is fresh.
TEST(DrainStale, DropsEmptyQuietAndUnlistedFriends) {
  const Instant now = Instant{} + 1000s;
  std::map<UserId, std::deque<LossSample>> queues;
  queues[UserId{1}] = {{now - 1s, 1, 0}};
  queues[UserId{2}] = {};
  queues[UserId{3}] = {{now - 5001ms, 1, 0}};
  queues[UserId{4}] = {{now - 5s, 1, 0}};
  auto copy = queues;
  drain_stale_entries(copy, now);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_TRUE(copy.contains(UserId{1}) && copy.contains(UserId{4}));
  drain_stale_entries(queues, now, {UserId{4}});
  EXPECT_EQ(queues.size(), 1u);
  EXPECT_TRUE(queues.contains(UserId{4}));
}

}  // namespace
}  // namespace zelko::voice::model

// Echo blame windows, and how the model tells the server about a blamed friend.
#include "voice/model/echo_blame.hpp"

#include "model_fixture.hpp"

namespace zelko::voice::testing {
namespace {

using model::EchoBlameWindow;
using V = std::vector<std::string>;

constexpr std::optional<UserId> kUs = std::nullopt;

class EchoWindow : public ::testing::Test {
 protected:
  EchoBlameWindow window;
  Instant t = Instant{} + 1000s;

  // `count` times: we start speaking, the friend starts `lag` later; 4 s between rounds.
  void rounds(std::int64_t who, Duration lag, int count, std::optional<UserId> leader = kUs) {
    for (int i = 0; i < count; ++i) {
      window.record_onset(leader, t);
      window.record_onset(U(who), t + lag);
      t += 4s;
    }
  }
};

struct LagCase {
  std::chrono::milliseconds lag;
  bool blamed;
};

class EchoLag : public EchoWindow, public ::testing::WithParamInterface<LagCase> {};

TEST_P(EchoLag, OnlyAnOnsetBetween200msAnd1sAfterAnotherCounts) {
  rounds(1, GetParam().lag, 5);
  const auto changes = window.evaluate(t);
  EXPECT_EQ(!changes.empty(), GetParam().blamed);
  EXPECT_EQ(window.blamed().contains(U(1)), GetParam().blamed);
}

INSTANTIATE_TEST_SUITE_P(Lags, EchoLag,
                         ::testing::Values(LagCase{190ms, false}, LagCase{200ms, true}, LagCase{500ms, true},
                                           LagCase{1000ms, true}, LagCase{1010ms, false}));

TEST_F(EchoWindow, FourExplainedOnsetsAreNotEnough) {
  rounds(1, 500ms, 4);
  window.record_onset(kUs, t);  // five onsets of ours
  EXPECT_TRUE(window.evaluate(t).empty());
  rounds(1, 500ms, 1);
  EXPECT_EQ(window.evaluate(t), (std::vector<std::pair<UserId, bool>>{{U(1), true}}));
}

TEST_F(EchoWindow, ABlameHoldsFor60sAndClearsOnceTheRatioFalls) {
  rounds(1, 500ms, 5);
  ASSERT_EQ(window.evaluate(t).size(), 1u);
  const Instant blamed_at = t;
  // The friend now speaks on its own, unexplained, for a while: ratio falls below 0.5.
  for (int i = 0; i < 7; ++i) {
    t += 4s;
    window.record_onset(U(1), t);
  }
  EXPECT_TRUE(window.evaluate(blamed_at + 30s).empty()) << "30 s after the blame it holds";
  // Keep a few unexplained onsets in the window until the blame is 60 s old.
  t = blamed_at + 55s;
  for (int i = 0; i < 3; ++i) window.record_onset(U(1), t + i * 1s);
  EXPECT_EQ(window.evaluate(blamed_at + 60s), (std::vector<std::pair<UserId, bool>>{{U(1), false}}));
}

TEST_F(EchoWindow, ABlamedFriendWithNoOnsetsLeftIsClearedAfter60s) {
  rounds(1, 500ms, 5);
  ASSERT_EQ(window.evaluate(t).size(), 1u);
  EXPECT_TRUE(window.evaluate(t + 59s).empty());
  EXPECT_EQ(window.evaluate(t + 60s), (std::vector<std::pair<UserId, bool>>{{U(1), false}}));
}

TEST_F(EchoWindow, OfTwoFriendsAnsweringEachOtherOnlyOneIsBlamed) {
  // 1 and 2 alternate every 0.5 s: each onset but the very first is explained by the other's.
  for (int i = 0; i < 7; ++i) {
    window.record_onset(U(1), t);
    window.record_onset(U(2), t + 500ms);
    t += 1s;
  }
  const auto changes = window.evaluate(t);
  EXPECT_EQ(changes, (std::vector<std::pair<UserId, bool>>{{U(1), true}}));
  EXPECT_FALSE(window.blamed().contains(U(2))) << "2's onsets after the blamed 1 explain nothing";
}

TEST_F(EchoWindow, WithTwoOtherSpeakersTheEchoMustFollowBoth) {
  // Friend 3 only ever follows us, while friend 2 speaks too: one source of two is not enough.
  rounds(3, 500ms, 5);
  for (int i = 0; i < 5; ++i) window.record_onset(U(2), t + i * 3s);
  EXPECT_TRUE(window.evaluate(t + 15s).empty());
}

TEST_F(EchoWindow, OnsetsOlderThan30sFallOut) {
  rounds(1, 500ms, 5);
  EXPECT_TRUE(window.evaluate(t + 40s).empty());
  EXPECT_TRUE(window.onsets().empty());
}

// The model logs the blame and names the friend to the server only when it knows the hint.
class EchoGate : public ModelTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(EchoGate, TheHintGoesOutOnlyToServersAboveVersion1) {
  msg(ready(kMe, GetParam()));
  enter({1, kMe});
  link(1, LinkState::Connected);
  for (int i = 0; i < 5; ++i) {
    model.on_engine_event(engine::event::Speaking{std::nullopt, true}, now);
    advance(600ms);
    model.on_engine_event(engine::event::Speaking{U(1), true}, now);
    model.on_engine_event(engine::event::Speaking{U(1), true}, now);  // still speaking: no new onset
    advance(2s);
    model.on_engine_event(engine::event::Speaking{std::nullopt, false}, now);
    model.on_engine_event(engine::event::Speaking{U(1), false}, now);
    advance(1s);
  }
  EXPECT_EQ(model.echo().onsets().size(), 10u);
  EXPECT_EQ(tick(), GetParam() > 1 ? V{"EchoBlame 1"} : V{});
  EXPECT_TRUE(model.echo().blamed().contains(U(1)));
  advance(25s);
  model.leave(now);
  const auto report = model.take_last_report();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->echo_friends.size(), 1u);
  EXPECT_EQ(report->echo_friends[0].second, 25s) << "an open blame counts up to the end of the call";
  EXPECT_TRUE(model.echo().onsets().empty()) << "leaving empties the window";
}

INSTANTIATE_TEST_SUITE_P(ProtocolVersions, EchoGate, ::testing::Values(1u, 2u));

}  // namespace
}  // namespace zelko::voice::testing

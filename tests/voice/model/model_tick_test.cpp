// The once-a-second step: restarts and redials of fallen and stuck links.
#include "model_fixture.hpp"

namespace zelko::voice::testing {
namespace {

using V = std::vector<std::string>;

// A step of a scenario: advance the clock, maybe report a link state, then tick.
struct Step {
  Duration after;
  // Empty leaves the link in whatever state it last reported, so the step only moves time.
  std::optional<LinkState> state;
  // The complete list of commands the tick must return; an empty list demands that it returns
  // none.
  V expected;
};

class TickTest : public ModelTest {
 protected:
  // The state is reported after the clock has moved and before the tick, so it carries the step's
  // new time and the same tick already reacts to it.
  void play(std::int64_t user, const std::vector<Step>& steps) {
    Duration elapsed{};
    for (const auto& step : steps) {
      advance(step.after);
      elapsed += step.after;
      if (step.state) link(user, *step.state);
      EXPECT_EQ(tick(), step.expected) << "at +" << std::chrono::duration<double>(elapsed).count() << " s";
    }
  }
};

TEST_F(TickTest, ALinkStuckInSignalingIsRedialledAfter8sThenEvery3s) {
  enter({1, kMe});
  // The ticks fall at 7, 8, 10, 11 and 14 s after entering: the first call comes at 8 s, the next
  // ones 3 s after the call before.
  play(1, {{7s, {}, {}}, {1s, {}, {"Call 1"}}, {2s, {}, {}}, {1s, {}, {"Call 1"}}, {3s, {}, {"Call 1"}}});
  EXPECT_EQ(friend_link(1).attempts, 3u);
}

TEST_F(TickTest, AFallenLinkIsRestartedEvery2sThenRedialledAt8s) {
  enter({1, kMe});
  link(1, LinkState::Connected);
  // Times from the fall: restarts at 0, 2, 4 and 6 s, then the redial at 8 s. The Connecting
  // report at 3 s resets neither the restart rhythm nor the 8 s limit.
  play(1, {{10s, LinkState::Disconnected, {"RestartIce 1"}},
           {1s, {}, {}},
           {1s, {}, {"RestartIce 1"}},
           {1s, LinkState::Connecting, {}},
           {1s, {}, {"RestartIce 1"}},
           {2s, {}, {"RestartIce 1"}},
           {1s, {}, {}},
           {1s, {}, {"Call 1"}},
           {1s, {}, {}}});
  EXPECT_EQ(friend_link(1).attempts, 1u);
  EXPECT_FALSE(friend_link(1).lost_since);
  // The new connection comes up: the schedule starts afresh.
  link(1, LinkState::Connected);
  EXPECT_EQ(friend_link(1).attempts, 0u);
  play(1, {{1s, LinkState::Failed, {}}, {1s, {}, {"Call 1"}}});
}

TEST_F(TickTest, AReportedRestartHoldsTheNextOne) {
  enter({1, kMe});
  link(1, LinkState::Connected);
  advance(5s);
  link(1, LinkState::Disconnected);
  // A fresh fall would be restarted by the very next tick; the reported restart counts as that
  // one, so the next is due 2 s later.
  model.on_engine_event(engine::event::LinkRebuilt{U(1), engine::RebuildHow::IceRestart}, now);
  EXPECT_EQ(tick(), V{});
  advance(2s);
  EXPECT_EQ(tick(), V{"RestartIce 1"});
}

TEST_F(TickTest, AFailingLinkIsRedialledAfter1s3s8sThenEvery20s) {
  enter({1, kMe});
  // Each 0 s step reports the failure of the call just made, so every wait runs from its own
  // Failed report.
  play(1, {{0s, LinkState::Failed, {}},
           {999ms, {}, {}},
           {1ms, {}, {"Call 1"}},
           {0s, LinkState::Failed, {}},
           {2s, {}, {}},
           {1s, {}, {"Call 1"}},
           {0s, LinkState::Failed, {}},
           {7s, {}, {}},
           {1s, {}, {"Call 1"}},
           {0s, LinkState::Failed, {}},
           {19s, {}, {}},
           {1s, {}, {"Call 1"}},
           {0s, LinkState::Failed, {}},
           {20s, {}, {"Call 1"}}});
  EXPECT_EQ(friend_link(1).attempts, 5u);
}

TEST_F(TickTest, ALinkThatNeverConnectedAndDisconnectsIsRedialledAtOnce) {
  enter({1, kMe});
  link(1, LinkState::Connecting);
  link(1, LinkState::Disconnected);
  // A link that had been connected would get RestartIce here.
  EXPECT_EQ(tick(), V{"Call 1"});
}

TEST_F(TickTest, FriendsThatCallUsAreNeverRestartedOrRedialled) {
  enter({kMe, 20});
  link(20, LinkState::Connected);
  advance(1s);
  link(20, LinkState::Disconnected);
  // Twelve seconds pass both the 2 s restart and the 8 s redial that our own calls would get; the
  // 30 s below exceed the longest redial wait of 20 s.
  for (int i = 0; i < 12; ++i) {
    advance(1s);
    EXPECT_EQ(tick(), V{});
  }
  link(20, LinkState::Failed);
  advance(30s);
  EXPECT_EQ(tick(), V{});
}

TEST_F(TickTest, TicksOutsideAVoiceRoomDoNothing) {
  EXPECT_EQ(tick(), V{});
  join();
  advance(30s);
  EXPECT_EQ(tick(), V{});
}

}  // namespace
}  // namespace zelko::voice::testing

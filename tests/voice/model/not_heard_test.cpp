// The time a friend was not heard, counted across its connections: from a lost
// connection until one carries its voice again, whoever's side the drop was.
#include "model_fixture.hpp"

namespace zelko::voice::testing {
namespace not_heard {

using engine::PeerStats;
namespace event = engine::event;

enum class Do {
  Talk,     // n seconds of statistics whose received count grows, one a second
  Quiet,    // n seconds of statistics without a new packet
  Wait,     // n seconds without statistics
  Fall,     // the link leaves the connected state
  Up,       // the link is connected
  Fresh,    // a new connection: the next statistics count from 0
  Trouble,  // trouble on our side: the drop is put down to us
  Ready,    // our session came back without a resume: our links are closed, we join again
  Roster,   // a roster that lists the friend
  Leaves,   // a roster without the friend
};

struct Step {
  Do what;
  int n = 0;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Duration not_heard;
  std::uint32_t drops;
  std::uint32_t our_side;
  bool mostly_unheard;
};

constexpr std::int64_t kFriend = 1;

class NotHeard : public ModelTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::uint64_t received = 0;

  void stats() {
    model.on_engine_event(PeerStats{.user = U(kFriend), .received = received, .delivered = received}, now);
  }
  void run(const Step& step) {
    switch (step.what) {
      case Do::Talk:
      case Do::Quiet:
        for (int i = 0; i < step.n; ++i) {
          if (step.what == Do::Talk) received += 100;
          stats();
          advance(1s);
        }
        return;
      case Do::Wait:
        advance(Duration(std::chrono::seconds(step.n)));
        return;
      case Do::Fall:
        link(kFriend, LinkState::Disconnected);
        return;
      case Do::Up:
        link(kFriend, LinkState::Connected);
        return;
      case Do::Fresh:
        received = 0;
        return;
      case Do::Trouble:
        model.on_engine_event(event::Trouble{"turn_timeout"}, now);
        return;
      case Do::Ready:
        msg(ready(kMe));
        return;
      case Do::Roster:
        msg(roster(kChannel, {kFriend, kMe}));
        return;
      case Do::Leaves:
        msg(roster(kChannel, {kMe}));
        return;
    }
  }
};

TEST_P(NotHeard, CountedFromTheLostConnectionToTheNextAudio) {
  const Case& c = GetParam();
  enter({kFriend, kMe});
  link(kFriend, LinkState::Connected);
  for (const auto& step : c.steps) run(step);
  EXPECT_EQ(model.call().mostly_unheard(now).contains(U(kFriend)), c.mostly_unheard);
  model.leave(now);
  const auto report = model.take_last_report();
  ASSERT_EQ(report->friends.size(), 1u);
  const auto& row = report->friends[0];
  EXPECT_EQ(row.not_heard, c.not_heard);
  EXPECT_EQ(row.drops, c.drops);
  EXPECT_EQ(report->our_side_drops, c.our_side);
}

const Case kCases[] = {
    {"down_12_s_back_by_a_new_connection",
     {{Do::Talk, 10}, {Do::Quiet, 2}, {Do::Fall}, {Do::Quiet, 12}, {Do::Fresh}, {Do::Up}, {Do::Talk, 10}},
     12s,
     1,
     0,
     false},
    {"back_by_an_ice_restart_on_the_same_connection",
     {{Do::Talk, 10}, {Do::Fall}, {Do::Quiet, 3}, {Do::Up}, {Do::Talk, 10}},
     3s,
     1,
     0,
     false},
    {"up_again_without_audio_until_the_audio_comes",
     {{Do::Talk, 10}, {Do::Fall}, {Do::Quiet, 3}, {Do::Up}, {Do::Quiet, 4}, {Do::Talk, 10}},
     7s,
     1,
     0,
     false},
    {"put_down_to_our_side_the_time_stays_the_friends",
     {{Do::Talk, 10}, {Do::Fall}, {Do::Trouble}, {Do::Quiet, 7}, {Do::Fresh}, {Do::Up}, {Do::Talk, 5}},
     7s,
     0,
     1,
     false},
    {"falls_again_before_the_audio_is_back_one_stretch",
     {{Do::Talk, 10},
      {Do::Fall},
      {Do::Quiet, 3},
      {Do::Up},
      {Do::Quiet, 1},
      {Do::Fall},
      {Do::Quiet, 4},
      {Do::Fresh},
      {Do::Up},
      {Do::Talk, 5}},
     8s,
     2,
     0,
     false},
    {"set_up_before_the_first_audio_not_counted",
     {{Do::Quiet, 4}, {Do::Fall}, {Do::Quiet, 5}, {Do::Up}, {Do::Talk, 20}},
     0s,
     1,
     0,
     false},
    {"muted_for_20_s_the_link_stays_up", {{Do::Talk, 5}, {Do::Quiet, 20}, {Do::Talk, 5}}, 0s, 0, 0, false},
    {"leaves_while_down_not_counted_after",
     {{Do::Talk, 10}, {Do::Fall}, {Do::Quiet, 4}, {Do::Leaves}, {Do::Wait, 30}},
     4s,
     1,
     0,
     false},
    {"leaves_and_comes_back_set_up_not_counted",
     {{Do::Talk, 10},
      {Do::Leaves},
      {Do::Wait, 10},
      {Do::Roster},
      {Do::Fresh},
      {Do::Quiet, 3},
      {Do::Up},
      {Do::Talk, 5}},
     0s,
     0,
     0,
     false},
    {"our_rejoin_counted_until_the_new_link_carries_it",
     {{Do::Talk, 10},
      {Do::Ready},
      {Do::Wait, 2},
      {Do::Roster},
      {Do::Fresh},
      {Do::Quiet, 3},
      {Do::Up},
      {Do::Talk, 5}},
     5s,
     0,
     0,
     false},
    {"our_rejoin_finds_it_gone",
     {{Do::Talk, 10}, {Do::Ready}, {Do::Wait, 2}, {Do::Leaves}, {Do::Wait, 30}},
     2s,
     0,
     0,
     false},
    {"never_back_the_rest_of_the_call_is_most",
     {{Do::Talk, 5}, {Do::Fall}, {Do::Quiet, 20}},
     20s,
     1,
     0,
     true},
    {"down_half_the_time_since_its_first_audio_is_not_most",
     {{Do::Talk, 10}, {Do::Fall}, {Do::Quiet, 10}},
     10s,
     1,
     0,
     false},
    {"a_minute_mostly_down_in_stretches",
     {{Do::Talk, 5},
      {Do::Fall},
      {Do::Quiet, 15},
      {Do::Up},
      {Do::Talk, 5},
      {Do::Fall},
      {Do::Quiet, 20},
      {Do::Fresh},
      {Do::Up},
      {Do::Talk, 15}},
     35s,
     2,
     0,
     true},
};

INSTANTIATE_TEST_SUITE_P(Calls, NotHeard, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace not_heard
}  // namespace zelko::voice::testing

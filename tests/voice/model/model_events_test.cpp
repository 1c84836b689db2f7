// Engine events into the voice model: link states with their notices, statistics,
// speech, audio troubles and the status line.
#include "model_fixture.hpp"

namespace zelko::voice::testing {
namespace {

using engine::PeerRoute;
using engine::PeerStats;
using model::LinkBack;
using model::LinkCause;
using model::LinkLost;
using model::LinkNotice;
using model::LinkReport;
using V = std::vector<std::string>;
namespace event = engine::event;

// Reduces a notice to its kind and friend, plus how the link was rebuilt if it was. What is
// neither lost nor back is taken as a report.
std::string kind(const LinkNotice& n) {
  if (std::holds_alternative<LinkLost>(n.entry)) return fmt::format("lost {}", n.user.value());
  if (const auto* b = std::get_if<LinkBack>(&n.entry)) {
    return fmt::format("back {}{}", n.user.value(),
                       b->rebuilt ? " by " + std::string(engine::rebuild_how_text(b->rebuilt->how)) : "");
  }
  return fmt::format("report {}", n.user.value());
}

class EventTest : public ModelTest {
 protected:
  // `received` and `concealed` are running totals of the connection, not amounts since the last
  // call. Delivered equals received, so these figures show no loss, and the 6 buffer frames turn
  // up as 60 ms in the history.
  void stats(std::int64_t user, std::uint64_t received, std::uint64_t concealed = 0) {
    model.on_engine_event(PeerStats{.user = U(user),
                                    .route = PeerRoute{"10.0.0.2:5000", 30, engine::CandidateKind::Host,
                                                       engine::CandidateKind::ServerReflexive},
                                    .received = received,
                                    .delivered = received,
                                    .concealed = concealed,
                                    .buffer_frames = 6},
                          now);
  }
  // Takes the notices out of the model, so each call returns just those raised since the one
  // before. Tests rely on this to check one step at a time.
  V notices() {
    V out;
    for (const auto& n : model.take_link_notices()) out.push_back(kind(n));
    return out;
  }
};

TEST_F(EventTest, LinkEventsOutsideTheRoomChangeNothing) {
  link(1, LinkState::Connected);
  enter({1, kMe});
  // Friend 5 is not in the roster and so has no link for the state to apply to.
  link(5, LinkState::Connected);
  EXPECT_TRUE(notices().empty());
  link(1, LinkState::Signaling);  // the same state again
  EXPECT_EQ(friend_link(1).state_since, now);
  EXPECT_TRUE(notices().empty());
}

TEST_F(EventTest, ALinkThatDropsIsRestartedThenRedialledAndComesBack) {
  enter({1, kMe});
  link(1, LinkState::Connected);
  for (int i = 0; i < 5; ++i) {
    advance(1s);
    stats(1, 50 * (i + 1));
  }
  advance(1s);
  link(1, LinkState::Disconnected);
  EXPECT_EQ(notices(), V{"lost 1"});
  EXPECT_EQ(friend_link(1).lost_since, now);
  // The first tick after the fall asks for an ICE restart, which keeps the connection; a new Call
  // comes only when that has not helped for 8 s.
  EXPECT_EQ(tick(), V{"RestartIce 1"});
  // The engine names the way of rebuilding before the link is up again; the notice for Connected
  // then carries it.
  model.on_engine_event(event::LinkRebuilt{U(1), engine::RebuildHow::IceRestart}, now);
  advance(1500ms);
  link(1, LinkState::Connected);
  EXPECT_EQ(notices(), V{"back 1 by ICE restart"}) << "1.5 s down: no full report";
  EXPECT_FALSE(friend_link(1).lost_since);
  EXPECT_EQ(friend_link(1).attempts, 0u);

  // It falls again and no restart helps: after 8 s a new connection.
  advance(1s);
  stats(1, 300);
  link(1, LinkState::Disconnected);
  EXPECT_EQ(notices(), V{"lost 1"});
  // These ticks run at 0 to 7 s after the fall and their actions are not checked. The tick after
  // the loop is the one at 8 s.
  for (int i = 0; i < 8; ++i) {
    tick();
    advance(1s);
  }
  EXPECT_EQ(tick(), V{"Call 1"});
  // With these 2 s the link was down for 10 s, long enough for a full report after the "back"
  // notice, unlike the 1.5 s of the first fall.
  advance(2s);
  link(1, LinkState::Connecting);
  link(1, LinkState::Connected);
  EXPECT_EQ(notices(), (V{"back 1 by new connection", "report 1"}));

  model.leave(now);
  const auto report = model.take_last_report();
  ASSERT_EQ(report->friends.size(), 1u);
  // Both falls go to the friend's row: with a single friend in the room, nothing else fell with it
  // that would point to our side.
  EXPECT_EQ(report->friends[0].drops, 2u);
  EXPECT_EQ(report->our_side_drops, 0u);
}

// The parameters are the number of friends, the time between two falls, and whether the falls are
// expected to count as ours.
class FallTogether : public EventTest,
                     public ::testing::WithParamInterface<std::tuple<int, Duration, bool>> {};

TEST_P(FallTogether, LinksFallingAtOnceAreOurSide) {
  const auto [friends, gap, ours] = GetParam();
  std::vector<std::int64_t> members;
  for (int i = 1; i <= friends; ++i) members.push_back(i);
  members.push_back(kMe);
  enter(members);
  for (int i = 1; i <= friends; ++i) link(i, LinkState::Connected);
  advance(5s);
  // All but a third friend fall, `gap` apart.
  const int falling = friends == 3 ? 2 : friends;
  for (int i = 1; i <= falling; ++i) {
    link(i, LinkState::Disconnected);
    // The clock does not move after the last fall, so the call ends at that very moment and the
    // falls are judged with no time to come back.
    if (i < falling) advance(gap);
  }
  const auto n = model.take_link_notices();
  ASSERT_EQ(n.size(), static_cast<std::size_t>(falling));
  model.leave(now);
  const auto report = model.take_last_report();
  EXPECT_EQ(report->our_side_drops, ours ? static_cast<std::uint32_t>(falling) : 0u);
  // A fall is counted once, either in our_side_drops or in the friend's row. The friend that
  // stayed up has 0 in both cases.
  for (const auto& row : report->friends) EXPECT_EQ(row.drops, ours || row.user.value() > falling ? 0u : 1u);
}

// Two falls 2 s apart still count as one event and 2.1 s apart no longer do. A lone friend, or two
// of three falling, is never put on our side, however close the falls.
INSTANTIATE_TEST_SUITE_P(Falls, FallTogether,
                         ::testing::Values(std::tuple(2, Duration(2s), true),
                                           std::tuple(2, Duration(2100ms), false),
                                           std::tuple(1, Duration(0s), false),
                                           std::tuple(3, Duration(1s), false)));

TEST_F(EventTest, TroubleMovesPendingFallsToOurSide) {
  enter({1, kMe});
  link(1, LinkState::Connected);
  advance(2s);
  link(1, LinkState::Disconnected);
  // The trouble arrives after the fall and still changes its cause, since the link is not back
  // yet.
  model.on_engine_event(event::Trouble{"turn_timeout"}, now);
  // 5 s down and then 1 s up put the next fall 6 s after the trouble, too late to be blamed on it.
  advance(5s);
  link(1, LinkState::Connected);
  const auto n = model.take_link_notices();
  ASSERT_EQ(n.size(), 2u) << "lost, back: no full report for our own trouble";
  EXPECT_EQ(std::get<LinkBack>(n[1].entry).cause, LinkCause::our_side());
  advance(1s);
  link(1, LinkState::Failed);
  EXPECT_NE(std::get<LinkLost>(model.take_link_notices()[0].entry).cause, LinkCause::our_side())
      << "the mark is 6 s old";
}

// Each sample holds the difference to the one before: 150 - 100 = 50 received and 4 - 4 = 0
// concealed. 20 is below 150, so the counter started again and the sample takes all 20.
TEST_F(EventTest, PeerStatsFillTheHistory) {
  enter({1, kMe});
  stats(1, 100, 4);
  stats(1, 150, 4);
  stats(1, 20, 1);  // a new connection
  const auto& h = friend_link(1).history;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].received, 0u) << "the first sample has no delta";
  EXPECT_EQ(h[1].received, 50u);
  EXPECT_EQ(h[1].concealed, 0u);
  EXPECT_EQ(h[2].received, 20u) << "a count that went backwards counts whole";
  EXPECT_EQ(h[2].rtt_ms, 30u);
  EXPECT_EQ(h[2].buffer_ms, 60u);
  EXPECT_FALSE(h[2].relayed);
  EXPECT_EQ(friend_link(1).down.route, "host\u2192srflx 10.0.0.2:5000 30 ms");
  // With the 3 samples above these make 33, of which the newest 30 are kept. The first of the loop
  // is 1000 - 20 = 980, the others are 1 each, so 980 is now at the front.
  for (int i = 0; i < 30; ++i) stats(1, 1000 + i);
  EXPECT_EQ(friend_link(1).history.size(), model::kHistorySamples);
  EXPECT_EQ(friend_link(1).history.front().received, 980u) << "the three first samples fell out";
}

TEST_F(EventTest, LossOnMostLinksIsTimedInTheCall) {
  enter({1, 2, 3, kMe});
  for (int s = 1; s <= 50; ++s) {
    advance(1s);
    for (std::int64_t f = 1; f <= 3; ++f) {
      // Friends 1 and 2 lose 3 of 50 packets a second, 6 %, and friend 3 none: two of three,
      // enough for a majority.
      const std::uint64_t lost = f == 3 ? 0 : 3 * s;
      model.on_engine_event(
          PeerStats{.user = U(f), .delivered = 47u * s, .recovered = 0, .missing_in_speech = lost}, now);
    }
  }
  EXPECT_TRUE(model.loss().on());
  model.leave(now);
  EXPECT_EQ(model.take_last_report()->loss_majority, 9s) << "figures from 31 s, began at 41 s, left at 50 s";
  EXPECT_FALSE(model.loss().on()) << "finishing the call resets it";
}

TEST_F(EventTest, OurOwnSpeechStartsOneOnsetPerStretch) {
  enter({1, kMe});
  // Repeated "speaking" events within one stretch add no onset; a new one needs a "not speaking"
  // in between, as the next two events show.
  for (int i = 0; i < 3; ++i) model.on_engine_event(event::Speaking{std::nullopt, true}, now);
  EXPECT_EQ(model.echo().onsets().size(), 1u);
  model.on_engine_event(event::Speaking{std::nullopt, false}, now);
  model.on_engine_event(event::Speaking{std::nullopt, true}, now);
  EXPECT_EQ(model.echo().onsets().size(), 2u);
  model.on_engine_event(event::Speaking{U(7), true}, now);
  EXPECT_EQ(model.echo().onsets().size(), 2u) << "no link, no onset";
  // We were still speaking at this point. Closing the audio ends that without a "not speaking"
  // event from the engine.
  model.on_engine_event(event::AudioClosed{}, now);
  EXPECT_FALSE(model.we_speaking());
}

TEST_F(EventTest, TheStatusLineFollowsAudioTroubles) {
  model.on_engine_event(event::AudioLost{}, now);
  EXPECT_EQ(model.status(), "Audio: the sound device went away; reopening\u2026");
  model.on_engine_event(event::AudioOpen{"mic", "speakers"}, now);
  EXPECT_FALSE(model.status());
  model.on_engine_event(event::AudioFailed{"no device"}, now);
  EXPECT_EQ(model.status(), "Audio: no device");
  // The error replaces no audio text here but sets its own, so the AudioOpen that follows leaves
  // it standing; a join clears whatever is shown.
  model.on_engine_event(event::VoiceError{U(1), "bad answer: x"}, now);
  model.on_engine_event(event::AudioOpen{"mic", "speakers"}, now);
  EXPECT_EQ(model.status(), "bad answer: x") << "an engine error is not an audio text";
  join();
  EXPECT_FALSE(model.status());
}

// The engine tells a loss and a failed open; the snapshots of the pipeline opened after it tell
// when it runs again.
TEST_F(EventTest, OurDevicesAreDownFromTheLossUntilTheirPipelineRuns) {
  join();
  advance(5s);
  model.on_engine_event(event::AudioLost{}, now);
  model.on_engine_event(event::AudioClosed{}, now);
  model.on_engine_event(event::AudioFailed{"audio device error: Connection refused"}, now);
  advance(4s);
  model.on_engine_event(event::AudioOpen{"synthetic", "Zelko_Null"}, now);
  // AudioOpen came at 9 s, but the devices count as running from the first snapshot, at 10 s. The
  // failed open follows at 13 s and the call ends at 19 s, hence 5 s + 6 s.
  for (std::uint64_t frames : {15, 115, 215}) {
    advance(1s);
    model.on_engine_event(event::AudioStats{.frames = frames}, now);
  }
  advance(1s);
  model.on_engine_event(event::AudioFailed{"no device"}, now);  // a later failed open, never back
  advance(6s);
  model.leave(now);
  EXPECT_EQ(model.take_last_report()->devices_down, 5s + 6s) << "down from 5 s to 10 s, and from 13 s";
}

TEST_F(EventTest, AudioClosedEndsTheHintPeriod) {
  join();
  model.on_engine_event(event::AudioHint{engine::AudioHintKind{engine::AudioHintKind::Tag::ClippingMic, ""}},
                        now);
  advance(4s);
  model.on_engine_event(event::AudioClosed{}, now);
  EXPECT_FALSE(model.hint());
  // The hint ended with the audio, so these 10 s add nothing to the 4 s of clipping.
  advance(10s);
  model.leave(now);
  EXPECT_EQ(model.take_last_report()->clipping_mic, 4s);
}

TEST_F(EventTest, EchoFiguresAreKeptEvenBeforeACall) {
  model.on_engine_event(event::EchoCancel{std::nullopt}, now);
  // This figure belongs to the time before the call; join() starts a new record, in which the 9 dB
  // measured later is the one reported.
  model.on_engine_event(event::EchoCancel{14u}, now);
  join();
  model.on_engine_event(event::EchoGuard{40, true}, now);
  advance(3s);
  model.on_engine_event(event::EchoGuard{40, false}, now);
  model.on_engine_event(event::EchoCancel{9u}, now);
  // Nothing ends this state before the call does, so it is timed up to leave(): from 3 s to 5 s.
  model.on_engine_event(event::SpeakersOnly{"no microphone"}, now);
  advance(2s);
  model.leave(now);
  const auto r = model.take_last_report();
  EXPECT_EQ(r->echo_heard, 3s);
  EXPECT_EQ(r->echo_removed_db, 9u) << "the join started a fresh record";
  EXPECT_EQ(r->speakers_only, 2s);
}

}  // namespace
}  // namespace zelko::voice::testing

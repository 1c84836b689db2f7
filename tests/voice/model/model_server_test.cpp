// Server messages into the voice model: who calls whom, joins and leaves,
// resumes, offers and errors.
#include "model_fixture.hpp"

namespace zelko::voice::testing {
namespace {

using V = std::vector<std::string>;

// One roster received right after joining, with the actions it must cause in order. The name
// becomes part of the test's name, so it may hold letters, digits and underscores only.
struct RosterCase {
  const char* name;
  std::vector<std::int64_t> members;
  V actions;
  std::vector<std::int64_t> they_call;  // friends that call us
};

class RosterOrder : public ModelTest, public ::testing::WithParamInterface<RosterCase> {};

TEST_P(RosterOrder, WeCallTheFriendsListedAheadOfUs) {
  const auto& c = GetParam();
  EXPECT_EQ(enter(c.members), c.actions);
  ASSERT_NE(model.links(), nullptr);
  // Both directions get a link at once, in state Signaling; they differ in who is to make the
  // call. The loop below covers every link, and the size check then proves that each member but us
  // has one.
  for (const auto& [user, link] : *model.links()) {
    const bool expected =
        std::find(c.they_call.begin(), c.they_call.end(), user.value()) != c.they_call.end();
    EXPECT_EQ(link.they_call, expected) << "friend " << user.value();
    EXPECT_EQ(link.state, LinkState::Signaling);
  }
  EXPECT_EQ(model.links()->size(), c.members.size() - 1);
}

// Position decides, not the id: in "lower_ids_after_us" friend 1 calls us although its id is below
// our 10, and in "higher_id_ahead" we call 20. "two_ahead" shows that calls go out in roster
// order.
INSTANTIATE_TEST_SUITE_P(Rosters, RosterOrder,
                         ::testing::Values(RosterCase{"alone", {kMe}, {}, {}},
                                           RosterCase{"one_ahead", {1, kMe}, {"Call 1"}, {}},
                                           RosterCase{"one_after", {kMe, 20}, {}, {20}},
                                           RosterCase{"between", {1, kMe, 20}, {"Call 1"}, {20}},
                                           RosterCase{"two_ahead", {2, 1, kMe}, {"Call 2", "Call 1"}, {}},
                                           RosterCase{"lower_ids_after_us", {kMe, 20, 1}, {}, {1, 20}},
                                           RosterCase{"higher_id_ahead", {20, kMe, 1}, {"Call 20"}, {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelTest, JoinStartsTheAudioOnceAndReportsMuteState) {
  model.set_muted(true);
  // VoiceState follows because we are muted; a join with neither flag set sends none.
  EXPECT_EQ(join(), (V{"StartAudio", "VoiceJoin 3", "VoiceState true false"}));
  EXPECT_EQ(model.room().kind, model::Room::Kind::Joining);
  EXPECT_EQ(join(), V{}) << "joining the channel we are joining does nothing";
  msg(roster(kChannel, {1, kMe}));
  EXPECT_EQ(join(), V{}) << "and so does joining the channel we are in";
  EXPECT_EQ(model.links()->size(), 1u);
  // A change of channel closes the links but leaves the audio running, so there is neither
  // StopAudio nor a second StartAudio. No VoiceLeave is sent either.
  EXPECT_EQ(join(4), (V{"CloseAll", "VoiceJoin 4", "VoiceState true false"}));
  // There are no links between the join and the first roster of the new channel; links() is null
  // then, not an empty map.
  EXPECT_EQ(model.links(), nullptr);
}

TEST_F(ModelTest, LeaveIsOrderedAndHappensOnce) {
  EXPECT_EQ(describe(model.leave(now)), V{});
  enter({1, kMe});
  // The server is told first, then the links are closed, and the audio stops last. The second
  // leave finds the model idle and returns nothing.
  EXPECT_EQ(describe(model.leave(now)), (V{"VoiceLeave", "CloseAll", "StopAudio"}));
  EXPECT_EQ(describe(model.leave(now)), V{});
  EXPECT_FALSE(model.audio_started());
  EXPECT_EQ(join(), (V{"StartAudio", "VoiceJoin 3"})) << "the audio starts again after a leave";
}

TEST_F(ModelTest, LeaveRightAfterJoinLeavesAnEmptyReport) {
  join();
  advance(7s);
  model.leave(now);
  auto report = model.take_last_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->length, 7s);
  EXPECT_TRUE(report->friends.empty());
  EXPECT_EQ(report->capture_xruns, 0u);
  // Taking the report empties it, so it can be handed out once.
  EXPECT_FALSE(model.take_last_report());
}

TEST_F(ModelTest, RosterWithoutUsMeansAnotherSessionTookOver) {
  enter({1, kMe});
  // No VoiceLeave here, unlike when we leave ourselves: the server already lists us as gone.
  EXPECT_EQ(msg(roster(kChannel, {1, 2})), (V{"CloseAll", "StopAudio"}));
  EXPECT_EQ(model.status(), "Voice was taken over by another session.");
  EXPECT_EQ(model.room().kind, model::Room::Kind::Idle);
  // The call that was taken over still gets its report. last_report() looks at it without taking
  // it.
  EXPECT_TRUE(model.last_report());
}

TEST_F(ModelTest, RostersOfOtherChannelsOrWhileIdleChangeNothing) {
  // The model is idle, so neither the members nor the unreachable mark may leave a trace.
  EXPECT_EQ(msg(roster(kChannel, {1, kMe}, {1})), V{});
  EXPECT_TRUE(model.unreachable().empty());
  enter({kMe, 20});
  EXPECT_EQ(msg(roster(9, {1, kMe}, {1})), V{});
  EXPECT_TRUE(model.unreachable().empty());
  EXPECT_EQ(model.links()->size(), 1u);
}

TEST_F(ModelTest, RosterChangesCloseAndCallAgain) {
  // Friend 20 starts out behind us, so it is the one to call; the rosters below move it to the
  // other side and back.
  enter({1, kMe, 20});
  // 20 moves ahead of us while not connected: we call it at once; 1 left the room.
  EXPECT_EQ(msg(roster(kChannel, {20, kMe})), (V{"Close 1", "Call 20"}));
  EXPECT_FALSE(friend_link(20).they_call);
  EXPECT_EQ(friend_link(20).attempts, 0u);
  link(20, LinkState::Connected);
  // A connected friend that moves behind us keeps its link; moving ahead again calls nobody.
  EXPECT_EQ(msg(roster(kChannel, {kMe, 20})), V{});
  EXPECT_EQ(msg(roster(kChannel, {20, kMe})), V{});
}

TEST_F(ModelTest, UnreachableFriendsAreCalledAgainWhenTheyComeBack) {
  // A new friend ahead of us is called even when marked unreachable.
  EXPECT_EQ(enter({1, 2, kMe}), (V{"Call 1", "Call 2"}));
  // Friend 1 is marked through its state and 2 through the suspended list. We are on that list too
  // and have to be filtered out.
  EXPECT_EQ(msg(roster(kChannel, {1, 2, kMe}, {1}, {2, kMe})), V{});
  EXPECT_EQ(model.unreachable(), (std::set<UserId>{U(1), U(2)})) << "never ourselves";
  // 30 s is far beyond the 8 s after which a link that is not up is normally dialled again, so it
  // is the mark that holds the redial back.
  advance(30s);
  EXPECT_EQ(tick(), V{}) << "unreachable friends are not redialled";
  link(2, LinkState::Connected);
  EXPECT_EQ(msg(roster(kChannel, {1, 2, kMe})), (V{"Call 1"})) << "2 is connected and needs no call";
  // The new call restarts the link's clock, so the next redial is counted from here and not from
  // the first call.
  EXPECT_EQ(friend_link(1).state_since, now);
}

TEST_F(ModelTest, ReadyWithoutResumeJoinsAgain) {
  EXPECT_EQ(msg(ready(11, 3)), V{}) << "idle: nothing to do";
  EXPECT_EQ(model.me(), U(11));
  EXPECT_EQ(model.proto_version(), 3u);
  // The Ready above changed our id to 11; a new model goes back to kMe, which enter() needs in the
  // roster.
  model = VoiceModel(U(kMe));
  enter({1, kMe});
  model.set_deafened(true);
  // The old links are dropped and the channel is joined afresh, but the audio was never stopped,
  // so no StartAudio comes.
  EXPECT_EQ(msg(ready(kMe)), (V{"CloseAll", "VoiceJoin 3", "VoiceState false true"}));
  EXPECT_EQ(model.room().kind, model::Room::Kind::Joining);
  EXPECT_TRUE(model.audio_started());
  EXPECT_EQ(msg(roster(kChannel, {1, kMe})), V{"Call 1"});
}

TEST_F(ModelTest, ReadyWithResumeKeepsTheLinksFor20Seconds) {
  enter({1, 2, kMe});
  link(1, LinkState::Connected);
  // With resume just the join is repeated. The room stays InVoice and the links stay up.
  EXPECT_EQ(msg(ready(kMe, 2, true)), V{"VoiceJoin 3 resume"});
  EXPECT_EQ(model.room().kind, model::Room::Kind::InVoice);
  // The resumed roster does not list 2 yet: its link is held.
  advance(5s);
  EXPECT_EQ(msg(roster(kChannel, {1, kMe})), V{});
  EXPECT_TRUE(model.links()->contains(U(2)));
  // 5 s + 14 s = 19 s after the Ready, still within the 20 s; one more second reaches the deadline
  // and the tick closes the link.
  advance(14s);
  tick();
  EXPECT_TRUE(model.links()->contains(U(2)));
  advance(1s);
  EXPECT_EQ(tick(), V{"Close 2"});
  EXPECT_FALSE(model.links()->contains(U(2)));
  EXPECT_TRUE(model.links()->contains(U(1)));
}

TEST_F(ModelTest, AnExpiredResumeDeadlineIsClearedEvenWhileJoining) {
  enter({1, kMe});
  msg(ready(kMe, 2, true));
  // The first Ready set a deadline and this one moves the room back to Joining, so the tick has to
  // clear the deadline in that state as well.
  msg(ready(kMe, 2, false));  // a second reconnect without resume: joining again
  advance(21s);
  tick();
  EXPECT_FALSE(model.resume_deadline());
  EXPECT_EQ(msg(roster(kChannel, {kMe})), V{});
}

TEST_F(ModelTest, OffersFollowTheRosterOrder) {
  enter({1, kMe, 20});
  // If we answered too, both sides would be setting up the same link at once. The roster order
  // gives each pair one caller.
  EXPECT_EQ(msg(offer(1)), V{}) << "we call 1; its offer is ignored";
  EXPECT_EQ(msg(offer(20, "sdp20")), V{"Answer 20 sdp20"});
  EXPECT_TRUE(friend_link(20).they_call);
  EXPECT_EQ(msg(answer(1, "a1")), V{"RemoteAnswer 1 a1"});
  EXPECT_EQ(msg(ice(20, "c20")), V{"RemoteIce 20 c20"});
  EXPECT_EQ(msg(answer(30)), V{}) << "no link, no answer";
  EXPECT_EQ(msg(ice(30)), V{});
  EXPECT_EQ(msg(offer(kMe)), V{}) << "our own offer echoed back";
}

TEST_F(ModelTest, AnsweredOfferKeepsTheLinksHistory) {
  enter({kMe, 20});
  model.on_engine_event(engine::PeerStats{.user = U(20), .received = 50}, now);
  ASSERT_EQ(friend_link(20).history.size(), 1u);
  msg(offer(20));
  // Answering a new offer keeps the link's record, with its samples and last counters, rather than
  // starting an empty one.
  EXPECT_EQ(friend_link(20).history.size(), 1u);
  EXPECT_EQ(friend_link(20).last_counters->first, 50u);
}

TEST_F(ModelTest, AStrangersOfferIsNeverAnswered) {
  enter({1, kMe});
  EXPECT_EQ(msg(offer(66)), V{});
  EXPECT_EQ(msg(ice(66)), V{});
  EXPECT_FALSE(model.links()->contains(U(66)));
  // The offer is kept aside in case a roster naming its sender is on the way; until then there is
  // no link and no action.
  EXPECT_EQ(model.held_offers(), 1u);
  advance(5s);
  tick();
  EXPECT_EQ(model.held_offers(), 0u) << "held only briefly";
  // Friend 66 is listed after us, so it is the one to call. With its held offer gone there is
  // nothing to answer and we make no call ourselves.
  EXPECT_EQ(msg(roster(kChannel, {1, kMe, 66})), V{}) << "a roster after the hold expired answers nothing";
  EXPECT_EQ(msg(offer(66, "again")), V{"Answer 66 again"}) << "once a member, its next offer is answered";
}

TEST_F(ModelTest, StrangersAreNotAnsweredWhileIdle) {
  EXPECT_EQ(msg(offer(66)), V{});
  // Without a room no roster can be on its way, so nothing is held.
  EXPECT_EQ(model.held_offers(), 0u);
}

TEST_F(ModelTest, AnOfferAheadOfItsRosterIsAnsweredWhenTheRosterComes) {
  enter({1, kMe});
  EXPECT_EQ(msg(offer(20, "early")), V{});
  EXPECT_EQ(msg(ice(20, "c1")), V{});
  EXPECT_EQ(msg(ice(20, "c2")), V{});
  advance(2s);
  // The answer has to come first, since the candidates belong to the connection it sets up; they
  // follow in the order they arrived.
  EXPECT_EQ(msg(roster(kChannel, {1, kMe, 20})),
            (V{"Answer 20 early", "RemoteIce 20 c1", "RemoteIce 20 c2"}));
  EXPECT_TRUE(friend_link(20).they_call);
  EXPECT_EQ(model.held_offers(), 0u);
  EXPECT_EQ(msg(ice(20, "c3")), V{"RemoteIce 20 c3"});
}

TEST_F(ModelTest, AnOfferBeforeOurFirstRosterWaitsForIt) {
  join();
  // Offers are held as soon as we are joining, not just once we are in voice.
  EXPECT_EQ(msg(offer(20, "early")), V{});
  EXPECT_EQ(msg(roster(kChannel, {1, kMe, 20})), (V{"Call 1", "Answer 20 early"}));
}

TEST_F(ModelTest, AHeldOfferFromAMemberWeCallIsDropped) {
  enter({kMe});
  // Friend 1 turns out to be listed ahead of us, so we call it, and its early offer is discarded
  // instead of being answered as well.
  msg(offer(1));
  EXPECT_EQ(msg(roster(kChannel, {1, kMe})), V{"Call 1"});
  EXPECT_EQ(model.held_offers(), 0u);
  EXPECT_FALSE(friend_link(1).they_call);
}

TEST_F(ModelTest, HeldCandidatesAreBounded) {
  enter({kMe});
  msg(offer(20));
  // Ten more than are kept. The roster then yields one Answer and kHeldCandidates candidates; the
  // surplus is dropped silently.
  for (std::size_t i = 0; i < VoiceModel::kHeldCandidates + 10; ++i) msg(ice(20));
  const auto actions = msg(roster(kChannel, {kMe, 20}));
  EXPECT_EQ(actions.size(), 1 + VoiceModel::kHeldCandidates);
}

TEST_F(ModelTest, AFloodOfHeldOffersStaysWithinItsBounds) {
  enter({1, kMe, 20});
  // Oversized descriptions are refused before anything holds them, also from members.
  const std::string huge(1024 * 1024, 'x');
  for (std::int64_t stranger = 100; stranger < 110; ++stranger) EXPECT_EQ(msg(offer(stranger, huge)), V{});
  EXPECT_EQ(model.held_offers(), 0u);
  EXPECT_EQ(msg(offer(20, std::string(VoiceModel::kMaxSdpBytes + 1, 'x'))), V{});
  // The limit is inclusive: exactly kMaxSdpBytes is answered, one byte more is refused, for offers
  // and answers alike.
  const std::string at_limit(VoiceModel::kMaxSdpBytes, 'o');
  EXPECT_EQ(describe(model.on_server_message(offer(20, at_limit), now)).size(), 1u);
  EXPECT_EQ(msg(answer(1, std::string(VoiceModel::kMaxSdpBytes + 1, 'a'))), V{});

  // Many strangers at the limit, each with its candidates: a bounded count and bytes.
  const std::string big_candidate(VoiceModel::kMaxCandidateBytes, 'c');
  // 40 strangers ask for more places than there are, and the first ones get them. Friend 100 is
  // therefore among those held, which the replacement below relies on.
  for (std::int64_t stranger = 100; stranger < 140; ++stranger) {
    msg(offer(stranger, at_limit));
    for (int i = 0; i < 20; ++i) msg(ice(stranger, big_candidate));
    EXPECT_EQ(msg(ice(stranger, std::string(VoiceModel::kMaxCandidateBytes + 1, 'c'))), V{});
  }
  EXPECT_EQ(model.held_offers(), VoiceModel::kHeldOffers);
  // The worst case is every place taken by a description at its limit plus that offer's own
  // allowance of candidate bytes.
  EXPECT_LE(model.held_bytes(),
            VoiceModel::kHeldOffers * (VoiceModel::kMaxSdpBytes + VoiceModel::kHeldCandidateBytes));
  // A newcomer is refused while they are held; a held sender may still replace its own offer.
  EXPECT_EQ(msg(offer(301, "o301")), V{});
  EXPECT_EQ(model.held_offers(), VoiceModel::kHeldOffers);
  EXPECT_EQ(msg(offer(100, "newer")), V{});
  // The answer carries the second description, so the new offer took the place of the old one.
  // Only the first action is compared, as held candidates may follow it.
  EXPECT_EQ(msg(roster(kChannel, {1, kMe, 20, 100})).front(), "Answer 100 newer");
  EXPECT_EQ(model.held_offers(), VoiceModel::kHeldOffers - 1);
  // Counted from the offers held above, so with this step all of them reach the end of their life
  // at once.
  advance(VoiceModel::kHeldOfferLife);
  tick();
  EXPECT_EQ(model.held_offers(), 0u);
  EXPECT_EQ(model.held_bytes(), 0u);
}

TEST_F(ModelTest, OneFriendsCandidateFloodIsCutToItsBudget) {
  enter({kMe, 20, 30});
  msg(offer(20));
  msg(offer(30));
  std::size_t passed = 0;
  // One candidate gives at most one action, so the sum of the sizes is the number passed on. The
  // clock stands still in this loop, so nothing is refilled and exactly the burst gets through.
  for (int i = 0; i < 10000; ++i) passed += msg(ice(20)).size();
  EXPECT_EQ(passed, static_cast<std::size_t>(CandidateBudget::kBurst));
  EXPECT_EQ(msg(ice(30, "c30")), V{"RemoteIce 30 c30"}) << "the other friend keeps its own budget";
  // The budget is empty here, and one second refills it by kPerSecond, far less than the 1000
  // candidates that follow.
  advance(1s);
  passed = 0;
  for (int i = 0; i < 1000; ++i) passed += msg(ice(20)).size();
  EXPECT_EQ(passed, static_cast<std::size_t>(CandidateBudget::kPerSecond));
}

TEST_F(ModelTest, PresenceOfflineClosesTheLink) {
  enter({1, kMe});
  EXPECT_EQ(msg(presence(1, true)), V{});
  EXPECT_EQ(msg(presence(1, false)), V{"Close 1"});
  // The link went with the first message, so a repeated one has nothing to close.
  EXPECT_EQ(msg(presence(1, false)), V{});
}

TEST_F(ModelTest, JoinErrorsEndOnlyAJoin) {
  join();
  // There were no links yet, so stopping the audio is all there is to undo. The server's message
  // becomes the status.
  EXPECT_EQ(msg(error("channel_not_found", "no such channel")), V{"StopAudio"});
  EXPECT_EQ(model.status(), "no such channel");
  EXPECT_EQ(model.room().kind, model::Room::Kind::Idle);

  enter({1, kMe});
  // The same code that ended the join above is ignored now: an error that comes while in voice
  // must not cost us a working call.
  EXPECT_EQ(msg(error("channel_not_found", "x")), V{}) << "in voice: not a join failure";
  EXPECT_EQ(msg(error("Not_In_Voice", "x")), V{});
  EXPECT_EQ(model.room().kind, model::Room::Kind::InVoice);
}

TEST_F(ModelTest, OtherMessagesChangeNothing) {
  enter({1, kMe});
  EXPECT_EQ(msg(ServerMsg{ServerMsg::VoiceState{U(1), true, false}}), V{});
  EXPECT_EQ(msg(ServerMsg{ServerMsg::EchoBlamed{U(1)}}), V{});
  EXPECT_EQ(msg(ServerMsg{ServerMsg::DebugAudioRequest{U(1)}}), V{});
  EXPECT_EQ(model.links()->size(), 1u);
}

// What the end of the call reads of each friend: since when it shares the room
// with us, through redials and answered offers, whether it left, and the role
// its link had.
TEST_F(ModelTest, RoommatesOutliveTheirLinksAndTellWhoLeft) {
  enter({1, kMe, 20, 30, 40});  // we call 1; 20, 30 and 40 call us
  const Instant joined = now;
  // All four links have been down for 9 s, but we redial just friend 1; the others are the callers
  // of their links.
  advance(9s);
  EXPECT_EQ(tick(), V{"Call 1"}) << "not up after 8 s: dialled again";
  EXPECT_EQ(msg(offer(20)), V{"Answer 20 o"});
  advance(1s);
  EXPECT_EQ(msg(roster(kChannel, {1, kMe, 20, 40})), V{"Close 30"});
  EXPECT_EQ(msg(presence(20, false)), V{"Close 20"});
  // A reference into the model, so the checks further down see later changes without fetching it
  // again.
  const auto& mates = model.roommates();
  ASSERT_EQ(mates.size(), 4u);
  // Neither the redial of 1 nor the answered offer of 20 may restart this time: it belongs to the
  // stay in the room, not to the link.
  for (auto id : {1, 20, 30, 40}) EXPECT_EQ(mates.at(U(id)).since, joined) << "friend " << id;
  EXPECT_TRUE(mates.at(U(1)).in_room());
  EXPECT_EQ(mates.at(U(1)).role, model::Role::Caller);
  // Friend 30 went missing from the roster and 20 went offline. Both ways close the link and count
  // as leaving, and the role stays readable after the link is gone.
  for (auto id : {20, 30}) {
    EXPECT_EQ(mates.at(U(id)).parted, now) << "friend " << id;
    EXPECT_TRUE(mates.at(U(id)).left) << "friend " << id;
    EXPECT_EQ(mates.at(U(id)).role, model::Role::Callee) << "friend " << id;
  }

  advance(1s);
  // Friend 30 returns and gets a new start time, while 20 is still missing and keeps its mark as
  // having left.
  msg(roster(kChannel, {1, kMe, 30, 40}));
  EXPECT_EQ(mates.at(U(30)).since, now) << "back in the room from now";
  EXPECT_TRUE(mates.at(U(30)).in_room());
  EXPECT_FALSE(mates.at(U(30)).left);

  // Another session of ours takes over: nobody left the room but us.
  advance(1s);
  msg(roster(kChannel, {1, 30, 40, 55}));
  for (auto id : {1, 30, 40}) {
    // `parted` is set because the time together ended, but `left` stays false because it was our
    // stay that ended, not theirs.
    EXPECT_EQ(mates.at(U(id)).parted, now) << "friend " << id;
    EXPECT_FALSE(mates.at(U(id)).left) << "friend " << id;
  }
  EXPECT_FALSE(mates.contains(U(55))) << "never in a room with us";
  EXPECT_TRUE(mates.at(U(20)).left) << "what a friend did before stays";
}

TEST_F(ModelTest, OurRoomEndingIsNoFriendLeaving) {
  enum class End { ReadyWithoutResume, Leave, JoinElsewhere };
  // Each way of ending starts from a new model, so no roommates carry over from the round before.
  for (const End end : {End::ReadyWithoutResume, End::Leave, End::JoinElsewhere}) {
    SCOPED_TRACE(static_cast<int>(end));
    model = VoiceModel(U(kMe));
    enter({1, kMe, 20});
    advance(2s);
    if (end == End::ReadyWithoutResume) msg(ready(kMe));
    if (end == End::Leave) model.leave(now);
    // Joining another channel ends the current room just as leaving does.
    if (end == End::JoinElsewhere) join(kChannel + 1);
    const auto& mates = model.roommates();
    ASSERT_EQ(mates.size(), 2u);
    for (const auto& [user, mate] : mates) {
      EXPECT_EQ(mate.parted, now) << "friend " << user.value();
      EXPECT_FALSE(mate.left) << "friend " << user.value();
    }
    EXPECT_EQ(mates.at(U(1)).role, model::Role::Caller);
    EXPECT_EQ(mates.at(U(20)).role, model::Role::Callee);
  }
}

TEST_F(ModelTest, AFriendMissingWhenAResumeRunsOutLeft) {
  enter({1, kMe, 20});
  msg(ready(kMe, 2, true));
  // Friend 20 is missing, but within the 20 s after a resume that is not yet taken as leaving.
  msg(roster(kChannel, {1, kMe}));
  EXPECT_TRUE(model.roommates().at(U(20)).in_room()) << "held for the resume";
  advance(21s);
  // The tick past the deadline closes the link to 20 and records that it left. Friend 1 is
  // redialled in the same tick because its link never came up in these 21 s.
  EXPECT_EQ(tick(), (V{"Close 20", "Call 1"}));
  EXPECT_TRUE(model.roommates().at(U(20)).left);
  EXPECT_TRUE(model.roommates().at(U(1)).in_room());
}

}  // namespace
}  // namespace zelko::voice::testing

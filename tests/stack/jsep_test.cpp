/*
 * Checks how a Stack moves through offer and answer: which descriptions each signaling state
 * takes, which events come out, and what stays untouched when a call is refused. Tests that need
 * one end build it with audio_stack; those that need a counterpart use TwoStacks and pass the SDP
 * from one stack to the other by hand. Calls queue events as they take effect, so event_kinds
 * serves both to read the queue and to empty it before the next step is measured.
 */
#include <gtest/gtest.h>

#include "stack/sdp.hpp"
#include "stack/stack.hpp"
#include "two_stacks.hpp"

namespace zelko::stack {
namespace {

using testing::audio_track;
using testing::TwoStacks;

std::unique_ptr<Stack> audio_stack() {
  return Stack::create(std::chrono::steady_clock::now(), testing::audio_config()).value();
}

// Every event the stack holds, in order; has_events agrees with poll_event at each step.
std::vector<StackEventKind> event_kinds(Stack& s) {
  std::vector<StackEventKind> out;
  // Runs until poll_event comes back empty, not until has_events says so. A has_events that
  // wrongly reports false is therefore caught by the comparison instead of ending the loop early.
  for (bool held = s.has_events();; held = s.has_events()) {
    auto e = s.poll_event();
    EXPECT_EQ(held, e.has_value());
    if (!e) break;
    out.push_back(e->kind);
  }
  return out;
}

std::size_t kind_count(const std::vector<StackEventKind>& v, StackEventKind k) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), k));
}

// Walks one stack from stable through a local offer, a rollback, a remote offer and an answer,
// trying calls that do not fit on the way.
TEST(Jsep, SignalingTransitionsAndTheirErrors) {
  TwoStacks net;
  (void)net.a.stack->add_track(audio_track("t", 1));
  (void)net.b.stack->add_track(audio_track("u", 2));
  auto offer = net.a.stack->create_offer(std::nullopt).value();
  // Made before a's state changes, so this one offer can serve as the misfit answer, as the glare
  // offer and finally as the offer that is accepted.
  auto b_offer = net.b.stack->create_offer(std::nullopt).value();
  auto& a = *net.a.stack;

  // stable: neither an answer nor a pranswer fits.
  for (auto type : {RTCSdpType::Answer, RTCSdpType::Pranswer}) {
    SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(type));
    auto r = a.set_remote_description(net.now, {type, b_offer.sdp});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("invalid proposed signaling state transition"), std::string::npos);
    // The local side has to refuse the same types, even though the SDP is the stack's own.
    EXPECT_FALSE(a.set_local_description(net.now, {type, offer.sdp}));
  }
  ASSERT_TRUE(a.set_local_description(net.now, offer));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::HaveLocalOffer);
  EXPECT_TRUE(a.pending_local_description());
  EXPECT_FALSE(a.current_local_description());
  // With no current description yet, local_description falls back to the pending one.
  EXPECT_EQ(a.local_description(), a.pending_local_description());
  // Glare: a remote offer while ours is out.
  auto glare = a.set_remote_description(net.now, b_offer);
  ASSERT_FALSE(glare);
  EXPECT_NE(glare.error().text().find("invalid proposed signaling state transition"), std::string::npos);
  // Rolling our offer back returns to stable; the remote offer is then taken.
  ASSERT_TRUE(a.set_local_description(net.now, {RTCSdpType::Rollback, ""}));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::Stable);
  EXPECT_FALSE(a.pending_local_description());
  ASSERT_TRUE(a.set_remote_description(net.now, b_offer));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::HaveRemoteOffer);
  // Passes if creating the offer fails or if applying it does. The part after && runs only when an
  // offer could be created, so the dereference there has a first success behind it.
  EXPECT_FALSE(a.create_offer(std::nullopt) &&
               a.set_local_description(net.now, *a.create_offer(std::nullopt)));
  auto answer = a.create_answer(std::nullopt).value();
  ASSERT_TRUE(a.set_local_description(net.now, answer));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::Stable);
  EXPECT_TRUE(a.current_local_description());
  EXPECT_TRUE(a.current_remote_description());
  // The answer settles the exchange: what was pending becomes current, and the pending slot is
  // emptied.
  EXPECT_FALSE(a.pending_remote_description());
  auto kinds = event_kinds(a);
  // The four changes are local offer, stable by rollback, remote offer, stable by answer. The
  // refused calls must add none.
  EXPECT_EQ(kind_count(kinds, StackEventKind::SignalingStateChange), 4u);
}

TEST(Jsep, CreateAnswerNeedsARemoteOffer) {
  // The stack is new and has no transceiver, so both kinds of description have to fail, each for
  // its own reason.
  auto s = audio_stack();
  auto r = s->create_answer(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(s->create_offer(std::nullopt)) << "nothing to offer without a transceiver";
}

TEST(Jsep, CandidatesLocalAndRemote) {
  auto s = audio_stack();
  (void)s->add_track(audio_track("t", 1));
  // Whether the peer can trickle is learned from its description, so there is no answer to give
  // before one is set.
  EXPECT_EQ(s->can_trickle_ice_candidates(), CanTrickle::None);
  stack::RTCIceCandidateInit remote;
  remote.candidate = "candidate:1 1 udp 2130706431 203.0.113.9 4000 typ host";
  EXPECT_FALSE(s->add_remote_candidate(remote)) << "no remote description yet";

  auto offer = s->create_offer(std::nullopt).value();
  // A local description has to be in place before candidates are gathered below, and the events it
  // raises are then cleared so that the later counts start from zero.
  ASSERT_TRUE(s->set_local_description(s->now(), offer));
  (void)event_kinds(*s);
  // The pair is a temporary that lives until the end of this statement, just long enough to lend a
  // well-formed host candidate.
  auto host = TwoStacks::host_candidate(TwoStacks().a);
  ASSERT_TRUE(s->add_local_candidate(host));
  ASSERT_TRUE(s->add_local_candidate(host));  // the same again: accepted, not announced twice
  stack::RTCIceCandidateInit junk;
  junk.candidate = "candidate:not a candidate";
  // A malformed candidate from our own side is an error, whereas the same text from the peer is
  // let through further down.
  EXPECT_FALSE(s->add_local_candidate(junk));
  // An empty candidate marks the end of gathering. It completes the gathering state and is not
  // counted as a candidate.
  ASSERT_TRUE(s->add_local_candidate({}));
  auto kinds = event_kinds(*s);
  // Four calls were made, yet one event is due: the repeat, the malformed one and the end marker
  // announce no candidate.
  EXPECT_EQ(kind_count(kinds, StackEventKind::IceCandidate), 1u);
  EXPECT_EQ(s->ice_gathering_state(), RTCIceGatheringState::Complete);
  EXPECT_EQ(kinds.back(), StackEventKind::IceGatheringStateChange);
  EXPECT_EQ(s->ice_transport().local_candidates.size(), 1u);

  // Against a remote answer: unknown candidate forms are ignored, not refused.
  TwoStacks net;
  (void)net.b.stack->add_track(audio_track("u", 2));
  // The second stack answers the offer that `s` has already applied, so the answer fits the state
  // `s` is in.
  ASSERT_TRUE(net.b.stack->set_remote_description(net.now, offer));
  auto answer = net.b.stack->create_answer(std::nullopt).value();
  ASSERT_TRUE(s->set_remote_description(s->now(), answer));
  EXPECT_EQ(s->can_trickle_ice_candidates(), CanTrickle::True);
  EXPECT_TRUE(s->add_remote_candidate(remote));
  EXPECT_TRUE(s->add_remote_candidate(junk));
  EXPECT_TRUE(s->add_remote_candidate({}));
  // Of the three accepted calls only the first leaves a candidate behind. The unreadable one and
  // the end marker must not be stored.
  EXPECT_EQ(s->ice_transport().remote_candidates.size(), 1u);
}

// Follows one receive-only transceiver through an offer, direction changes, a rollback and a stop,
// counting the negotiation events at each step.
TEST(Jsep, TransceiversDirectionsAndNegotiationNeeded) {
  auto s = audio_stack();
  auto index = s->add_transceiver_from_kind(MediaKind::Audio, {RTCRtpTransceiverDirection::Recvonly, {}, {}});
  ASSERT_TRUE(index);
  // Sender and receiver ids are both the transceiver's index. A receive-only transceiver has just
  // the receiver, so the same number is valid for one and not for the other.
  EXPECT_FALSE(s->has_sender(RTCRtpSenderId{*index}));
  EXPECT_TRUE(s->has_receiver(RTCRtpReceiverId{*index}));
  EXPECT_EQ(kind_count(event_kinds(*s), StackEventKind::NegotiationNeeded), 1u);

  auto offer = s->create_offer(std::nullopt).value();
  auto m = sdp::parse(offer.sdp).value().media.at(0);
  // With no sender there is no track to describe, so the media section must carry neither an ssrc
  // nor an msid.
  EXPECT_TRUE(m.attributes.has("recvonly"));
  EXPECT_FALSE(m.attributes.has("ssrc"));
  EXPECT_FALSE(m.attributes.has("msid"));

  ASSERT_TRUE(s->set_direction(*index, RTCRtpTransceiverDirection::Recvonly));
  EXPECT_TRUE(event_kinds(*s).empty()) << "the same direction changes nothing";
  ASSERT_TRUE(s->set_local_description(s->now(), offer));
  (void)event_kinds(*s);
  // Changes while an offer is out wait for stable.
  ASSERT_TRUE(s->set_direction(*index, RTCRtpTransceiverDirection::Sendrecv));
  EXPECT_EQ(kind_count(event_kinds(*s), StackEventKind::NegotiationNeeded), 0u);
  ASSERT_TRUE(s->set_local_description(s->now(), {RTCSdpType::Rollback, ""}));
  // The change made during the offer was held back, not lost: returning to stable raises the event
  // once.
  EXPECT_EQ(kind_count(event_kinds(*s), StackEventKind::NegotiationNeeded), 1u);

  // There is a single transceiver, so index 9 is out of range and must come back as an error.
  EXPECT_EQ(s->set_direction(9, RTCRtpTransceiverDirection::Inactive).error().text(),
            "RTPTransceiver not existed");
  ASSERT_TRUE(s->stop_transceiver(*index));
  // Stopping again succeeds and changes nothing, so a caller need not check first.
  ASSERT_TRUE(s->stop_transceiver(*index));
  EXPECT_TRUE(s->transceiver(*index)->stopped);
  EXPECT_EQ(s->transceiver(*index)->direction, RTCRtpTransceiverDirection::Inactive);
  EXPECT_EQ(s->transceiver(*index)->current_direction, RTCRtpTransceiverDirection::Inactive);
}

TEST(Jsep, TracksSendersAndCodecPreferences) {
  auto s = audio_stack();
  auto sender = s->add_track(audio_track("mic", 77)).value();
  // Tracks are told apart by their id, not by their SSRC: 78 differs from 77, but the id "mic" is
  // already in use.
  EXPECT_FALSE(s->add_track(audio_track("mic", 78))) << "the same track twice";
  EXPECT_TRUE(s->has_sender(sender));
  EXPECT_EQ(s->get_send_parameters(sender).value().encodings.at(0).coding.ssrc, 77u);

  auto video = audio_track("cam", 5);
  video.kind = MediaKind::Video;
  auto wrong = s->replace_track(sender, video);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "new track must be of the same kind as previous");
  // The refused replacement must leave the old track in its place.
  EXPECT_EQ(s->transceiver(0)->sender->track->track_id, "mic");

  // Starts from the Opus entry and changes the name and clock rate, giving a codec that this audio
  // configuration does not contain.
  auto g722 = testing::opus_codec();
  g722.capability.mime_type = "audio/G722";
  g722.capability.clock_rate = 8000;
  auto r = s->set_codec_preferences(0, {g722});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported codec type by this transceiver");
  // A rejected list is not stored even in part.
  EXPECT_TRUE(s->transceiver(0)->codec_preferences.empty());
  RTCRtpCodecParameters red{{"audio/red", 48000, 2, "111/111", {}}, 63, ""};
  ASSERT_TRUE(s->set_codec_preferences(0, {red, testing::opus_codec()}));
  auto offer = s->create_offer(std::nullopt).value();
  // The offer lists payload types in order of preference, so 63 comes before 111 because red was
  // put first.
  EXPECT_EQ(sdp::parse(offer.sdp).value().media.at(0).formats, (std::vector<std::string>{"63", "111"}));

  ASSERT_TRUE(s->remove_track(sender));
  // Removing the track takes away the sending half only: sendrecv drops to recvonly and the
  // transceiver stays.
  EXPECT_EQ(s->transceiver(0)->direction, RTCRtpTransceiverDirection::Recvonly);
  EXPECT_FALSE(s->has_sender(sender));
  EXPECT_EQ(s->remove_track(RTCRtpSenderId{5}).error().text(), "RTPTransceiver not existed");
  // A track added later takes the transceiver that never sent.
  auto again = s->add_track(audio_track("mic2", 79)).value();
  EXPECT_EQ(again.index, 0u);
  // The count shows that the track reused a transceiver rather than adding a second one.
  EXPECT_EQ(s->transceiver_count(), 1u);
}

TEST(Jsep, IceServersParseWithCredentialsAndRedact) {
  RTCIceServer turn{{"turn:203.0.113.5:3478?transport=udp", "stun:203.0.113.5"}, "user", "secret"};
  // One server entry yields one parsed URL for each address. The credentials go to the TURN URL,
  // while the STUN URL is left without a password.
  auto urls = turn.parse_urls().value();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].username, "user");
  EXPECT_EQ(urls[0].password, "secret");
  EXPECT_TRUE(urls[1].password.empty());
  // Both the username and the credential are blanked: "user" alone would match the label.
  EXPECT_EQ(turn.debug_text(),
            "RTCIceServer { urls: [\"turn:203.0.113.5:3478?transport=udp\", \"stun:203.0.113.5\"], "
            "username: \"<redacted>\", credential: \"<redacted>\" }");

  // TURN needs both a username and a credential, so leaving out either one fails. In the third
  // entry the first URL is good, yet one unknown scheme makes the whole entry fail.
  for (const RTCIceServer& bad :
       {RTCIceServer{{"turn:203.0.113.5"}, "user", ""}, RTCIceServer{{"turn:203.0.113.5"}, "", "secret"},
        RTCIceServer{{"stun:203.0.113.5", "bogus://x"}, "", ""}}) {
    SCOPED_TRACE(bad.debug_text());
    EXPECT_FALSE(bad.parse_urls()) << bad.debug_text();
    auto s = audio_stack();
    RTCConfiguration c;
    c.ice_servers = {bad};
    EXPECT_FALSE(s->set_configuration(c));
    // A configuration that cannot be parsed must leave the one in force unchanged, here an empty
    // server list.
    EXPECT_TRUE(s->get_configuration().ice_servers.empty());
  }
}

// Damages an otherwise good offer in one place, so the refusal can be put down to the missing
// attribute.
TEST(Jsep, RemoteDescriptionWithoutRtcpMuxIsRefusedAndChangesNothing) {
  TwoStacks net;
  (void)net.a.stack->add_track(audio_track("t", 1));
  auto offer = net.a.stack->create_offer(std::nullopt).value();
  // The line is 10 characters plus CR and LF, hence 12. If the offer had no such line, find would
  // return npos and erase would throw, so the test could not pass by accident.
  offer.sdp.erase(offer.sdp.find("a=rtcp-mux\r\n"), 12);
  auto r = net.b.stack->set_remote_description(net.now, offer);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("rtcp-mux"), std::string::npos);
  EXPECT_EQ(net.b.stack->signaling_state(), RTCSignalingState::Stable);
  EXPECT_FALSE(net.b.stack->remote_description());
}

}  // namespace
}  // namespace zelko::stack

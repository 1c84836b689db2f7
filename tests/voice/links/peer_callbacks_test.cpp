// The engine's peer-connection handler and link set-up without a network: which
// callbacks become notices, the stale-answer rule, the offered codecs, the ICE timings
// and the relay wait.
#include "voice/links/peer_callbacks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "protocol/ice_candidate.hpp"
#include "voice/links/peer_links.hpp"
#include "voice/links/peer_setup.hpp"
#include "voice/supervision/loss_tap.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

// A handler for user 42 at generation 7, values the tests then look for in the notices it posts.
struct CallbackRig {
  boost::asio::io_context io;
  NoticeReceiver notices;
  std::shared_ptr<PeerCallbacks> callbacks;

  CallbackRig() {
    auto [tx, rx] = unbounded_channel<EngineNotice>();
    notices = std::move(rx);
    callbacks = std::make_shared<PeerCallbacks>(std::move(tx), std::make_shared<RxCounters>(),
                                                std::make_shared<reopen::RingSlot>(), UserId(42), 7);
  }
  // Runs one callback to its end before returning, so its notices are already in the channel when
  // the test drains it.
  void run(boost::asio::awaitable<void> step) {
    boost::asio::co_spawn(io, std::move(step), boost::asio::detached);
    // An io_context that has run out of work stays stopped; without the restart, the second and
    // later calls would return before running their step.
    io.restart();
    io.run();
  }
  std::vector<EngineNotice> drain() {
    std::vector<EngineNotice> out;
    for (;;) {
      auto [state, n] = notices.try_recv();
      // An empty channel and a closed one both end the drain, so it never waits for a notice that
      // is not there.
      if (state != RecvState::Value) return out;
      out.push_back(std::move(*n));
    }
  }
};

TEST(PeerCallbacksTest, OnlyCompletedGatheringAndConnectedIceBecomeJoinSteps) {
  using G = stack::RTCIceGatheringState;
  using I = stack::RTCIceConnectionState;
  CallbackRig rig;
  for (auto g : {G::New, G::Gathering}) rig.run(rig.callbacks->on_ice_gathering_state_change(g));
  // Completed is among the silent states: only Connected counts as the ICE step, so a link that
  // goes on to Completed does not report it twice.
  for (auto i : {I::New, I::Checking, I::Disconnected, I::Failed, I::Completed})
    rig.run(rig.callbacks->on_ice_connection_state_change(i));
  EXPECT_TRUE(rig.drain().empty());

  rig.run(rig.callbacks->on_ice_gathering_state_change(G::Complete));
  rig.run(rig.callbacks->on_ice_connection_state_change(I::Connected));
  auto got = rig.drain();
  // The drain above emptied the channel, so these two notices can only come from Complete and
  // Connected.
  ASSERT_EQ(got.size(), 2u);
  const auto& gathered = std::get<JoinStep>(got[0]);
  EXPECT_EQ(gathered.step, JoinStepKind::Gathered);
  EXPECT_EQ(gathered.user, UserId(42));
  EXPECT_EQ(gathered.generation, 7u);
  EXPECT_EQ(std::get<JoinStep>(got[1]).step, JoinStepKind::Ice);
}

TEST(PeerCallbacksTest, EveryConnectionStateIsForwardedInOrderAndAnEndedChannelIsSilent) {
  using P = stack::RTCPeerConnectionState;
  CallbackRig rig;
  const std::vector<P> states{P::New, P::Connecting, P::Connected, P::Disconnected, P::Failed, P::Closed};
  // Each state runs to completion before the next is spawned, which makes the order of notices the
  // order of the calls.
  for (auto s : states) rig.run(rig.callbacks->on_connection_state_change(s));
  auto got = rig.drain();
  ASSERT_EQ(got.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto& n = std::get<PeerConnectionState>(got[i]);
    EXPECT_EQ(n.state, states[i]);
    EXPECT_EQ(n.generation, 7u);
  }
  // The engine has gone: the callbacks go on without complaint.
  rig.notices = NoticeReceiver{};
  // The old receiver was destroyed by the assignment, so the handler now posts into a channel
  // nobody reads.
  rig.run(rig.callbacks->on_connection_state_change(P::Failed));
  rig.run(rig.callbacks->on_ice_gathering_state_change(stack::RTCIceGatheringState::Complete));
}

// Friends get the candidate text alone: the stack's media id, ufrag and the relay's url stay home.
TEST(PeerCallbacksTest, ALocalCandidateGoesOutInTheFormFriendsExpect) {
  ice::CandidateConfig relay;
  relay.network = "udp";
  relay.address = "203.0.113.7";
  relay.port = 50000;
  relay.component = 1;
  relay.related_address = "198.51.100.2";
  relay.related_port = 40000;
  // Set so that the relay candidate has a url to leak; the exact JSON comparison below would show
  // it.
  relay.url = "turn:203.0.113.1:3478?transport=udp";
  auto host = ice::Candidate::unmarshal("1 1 udp 2130706431 198.51.100.2 40000 typ host");
  auto relayed = ice::Candidate::new_relay(relay);
  ASSERT_TRUE(host && relayed);

  CallbackRig rig;
  // The media id "0" and the ufrag are filled in on purpose: the expected text has an empty sdpMid
  // and a null usernameFragment, which proves they were dropped.
  for (const auto* c : {&*host, &*relayed})
    rig.run(rig.callbacks->on_ice_candidate(stack::RTCIceCandidate{*c, "0", 0, "ufRAg"}));
  const auto got = rig.drain();
  ASSERT_EQ(got.size(), 2u);
  const std::string texts[] = {"candidate:" + host->marshal(), "candidate:" + relayed->marshal()};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& n = std::get<LocalCandidate>(got[i]);
    EXPECT_EQ(n.user, UserId(42));
    EXPECT_EQ(n.generation, 7u);
    // Compares the whole text, so an extra key or another key order fails too.
    EXPECT_EQ(protocol::ice_candidate::to_json(n.candidate),
              R"({"candidate":")" + texts[i] + R"(","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  }
  // The expected texts above come from marshal() itself; this literal catches a mistake there that
  // would otherwise appear on both sides.
  EXPECT_EQ(std::get<LocalCandidate>(got[0]).candidate.candidate,
            "candidate:1 1 udp 2130706431 198.51.100.2 40000 typ host");
}

TEST(PeerSetupTest, StaleAnswerIsACaseSensitiveSubstring) {
  struct Case {
    std::string_view text;
    bool stale;
  };
  // The second case has the phrase starting at offset 7, after "stack: ", so a match only at the
  // start would fail. The third differs in capitals alone, and the empty text must not match.
  for (const Case c : {Case{"invalid proposed signaling state transition", true},
                       Case{"stack: invalid proposed signaling state transition from stable to stable", true},
                       Case{"Invalid Proposed Signaling State Transition", false},
                       Case{"invalid signaling state", false}, Case{"", false}})
    EXPECT_EQ(is_stale_answer_error(c.text), c.stale) << c.text;
}

TEST(PeerSetupTest, RelayWaitFollowsForceRelayThenTheRelayedSets) {
  struct Case {
    bool force, relayed, remembered;
    Duration wait;
  };
  // Rows with two flags set show the precedence: force beats remembered, and relayed beats
  // remembered, both giving 0ms. Remembered alone gives 500ms, and no flag gives the full 4s.
  for (const Case c :
       {Case{true, false, false, 0ms}, Case{true, false, true, 0ms}, Case{false, true, true, 0ms},
        Case{false, false, true, 500ms}, Case{false, false, false, 4s}})
    EXPECT_EQ(relay_acceptance_wait(c.force, c.relayed, c.remembered), c.wait)
        << c.force << c.relayed << c.remembered;
}

TEST(PeerSetupTest, StackConfigOffersOpusAndRedWithTheShortIceTimings) {
  VoiceConfig voice;
  voice.stun = {"stun:127.0.0.1:3478"};
  voice.turn = TurnConfig{"turn:127.0.0.1:3478", "user", "secret"};
  voice.force_relay = true;
  // The 0ms comes back below as relay_acceptance_wait, and the true adds RED to the offered
  // codecs.
  auto c = peer_stack_config(voice, 0ms, true, std::make_shared<rtcp::LossRecord>());
  ASSERT_TRUE(c) << c.error().display();
  const auto& codecs = c->media_engine.codecs(stack::MediaKind::Audio);
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[0].capability.mime_type, "audio/opus");
  EXPECT_EQ(codecs[0].payload_type, 111);
  EXPECT_EQ(codecs[0].capability.sdp_fmtp_line, "minptime=10;useinbandfec=1");
  EXPECT_EQ(codecs[1].capability.mime_type, "audio/red");
  EXPECT_EQ(codecs[1].payload_type, 63);
  // RED names the payload types it carries: both the primary and the redundant block are type 111,
  // so this line must change along with the Opus number.
  EXPECT_EQ(codecs[1].capability.sdp_fmtp_line, "111/111");

  EXPECT_EQ(c->configuration.ice_transport_policy, stack::RTCIceTransportPolicy::Relay);
  // The STUN server comes first and the TURN server second, which is why the credential is looked
  // up at index 1.
  ASSERT_EQ(c->configuration.ice_servers.size(), 2u);
  EXPECT_EQ(c->configuration.ice_servers[1].credential, "secret");
  const auto& s = c->settings;
  EXPECT_EQ(s.ice_disconnected_timeout, 2s);
  // The failed timeout is left unset, unlike the disconnected one.
  EXPECT_FALSE(s.ice_failed_timeout);
  EXPECT_EQ(s.ice_keepalive_interval, 500ms);
  EXPECT_EQ(s.ice_check_interval, 50ms);
  EXPECT_EQ(s.server_reflexive_acceptance_wait, 100ms);
  EXPECT_EQ(s.peer_reflexive_acceptance_wait, 100ms);
  EXPECT_EQ(s.relay_acceptance_wait, 0ms);
  EXPECT_EQ(s.ice_max_binding_requests, 28);
  EXPECT_EQ(s.mdns_mode, ice::MdnsMode::Disabled);
  EXPECT_EQ(s.srtp_replay_window, 2048);
  // The loss tap runs after every built-in interceptor, under its short name.
  ASSERT_FALSE(c->interceptors.names().empty());
  // The names are ordered by slot, so the last entry is the interceptor with the highest slot.
  EXPECT_EQ(c->interceptors.names().rbegin()->first,
            interceptor::InterceptorSlot::custom(rtcp::kLossTapSlot));
  EXPECT_EQ(c->interceptors.names().rbegin()->second, "LossTap");

  // The contrast case: without RED only one codec remains, and without force_relay the policy
  // admits all candidate types.
  auto plain = peer_stack_config(VoiceConfig{}, 4s, false, std::make_shared<rtcp::LossRecord>());
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->media_engine.codecs(stack::MediaKind::Audio).size(), 1u);
  EXPECT_EQ(plain->configuration.ice_transport_policy, stack::RTCIceTransportPolicy::All);
}

TEST(PeerSetupTest, SenderCodecsPickOpusAndRedWhateverTheirCase) {
  auto codec = [](std::string mime, std::uint8_t pt) {
    return stack::RTCRtpCodecParameters{{std::move(mime), 48000, 2, "", {}}, pt, ""};
  };
  // RED is listed first and both names have odd capitals, so the picks must go by name, not by
  // position or exact case.
  auto both = pick_sender_codecs({codec("audio/RED", 63), codec("AUDIO/Opus", 111)});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->opus_pt, 111);
  EXPECT_EQ(both->red_pt, 63);
  // Without Opus the first codec is sent; a longer name that starts alike is no match.
  auto other = pick_sender_codecs({codec("audio/opusx", 96), codec("audio/red2", 97)});
  ASSERT_TRUE(other);
  // "audio/opusx" is taken only as the first in the list, giving 96; "audio/red2" leaves red_pt
  // empty.
  EXPECT_EQ(other->opus_pt, 96);
  EXPECT_FALSE(other->red_pt);
  // An empty list has no first codec to fall back on, so callers must check the result before
  // using it.
  EXPECT_FALSE(pick_sender_codecs({}));
}

TEST(PeerSetupTest, LocalTrackNamesTheFriend) {
  auto track = local_audio_track(UserId(1234), 99);
  EXPECT_EQ(track->stream_id(), "zelko");
  // The friend's id goes into the track id in decimal; the stream id and label asserted here do
  // not contain it.
  EXPECT_EQ(track->track_id(), "mic-for-1234");
  EXPECT_EQ(track->label(), "microphone");
  // Even user id 0 must give a nonzero SSRC.
  EXPECT_NE(link_ssrc(UserId(0)), 0u);
}

}  // namespace
}  // namespace zelko::voice::engine

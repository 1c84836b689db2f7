/*
 * Checks what calls on a peer connection and its senders, receivers and transceivers do to the
 * stack and to the command queue. ScriptedConnection stands in for the real stack: a test sets its
 * state through script, makes a call, then looks at the returned result, the shared flags and the
 * queued commands. No Driver takes commands off the queue here, so the tests read it themselves
 * and play the Driver's part where a step depends on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peer_connection_support.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"

namespace zelko::webrtc::testing {
namespace {

using stack::RTCRtpTransceiverDirection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Maps success to "ok", so one table column can hold both outcomes and a mismatch prints the
// actual error.
std::string ops_error_of(const auto& result) { return result ? "ok" : result.error().text(); }

// The id is also the key under which add_track files the track in local_tracks.
media_stream::TrackLocalPtr ops_track(std::string id = "mic-for-7") {
  stack::TrackCoding coding;
  coding.ssrc = 1234;
  coding.codec.mime_type = "audio/opus";
  return media_stream::TrackLocalStaticRtp::create(
      stack::TrackDescription::make("zelko", std::move(id), "microphone", stack::MediaKind::Audio, {coding}));
}

// Sender calls need a direction that sends and receiver calls one that receives, while a transport
// obtained through a sender follows the sender's rule. Recvonly therefore refuses the sender and
// its transport but not the receiver.
TEST(PeerConnectionOps, SenderReceiverAndTransportExistByDirection) {
  struct Row {
    RTCRtpTransceiverDirection direction;
    const char* sender;
    const char* receiver;
    const char* sender_transport;
  };
  const Row rows[] = {
      {RTCRtpTransceiverDirection::Sendrecv, "ok", "ok", "ok"},
      {RTCRtpTransceiverDirection::Sendonly, "ok", "RTPReceiver not existed", "ok"},
      {RTCRtpTransceiverDirection::Recvonly, "RTPSender not existed", "ok", "DTLSTransport not existed"},
      {RTCRtpTransceiverDirection::Inactive, "RTPSender not existed", "RTPReceiver not existed",
       "DTLSTransport not existed"},
  };
  for (const auto& row : rows) {
    ScriptedConnection c;
    auto sender = c.pc->add_track(ops_track());
    ASSERT_TRUE(sender) << sender.error().text();
    c.script->transceivers[0].has_transport = true;  // negotiated
    auto transport = (*sender)->transport();         // taken while the sender exists
    ASSERT_TRUE(transport && *transport);
    // Changed after the handles were taken: they must look at the present direction on each call,
    // not at the one they were made under.
    c.script->transceivers[0].direction = row.direction;
    // Built by hand for transceiver 0, so it exists even in rows whose direction has no receiver.
    rtp_transceiver::RtpReceiver receiver(c.shared, nullptr, stack::RTCRtpReceiverId{0});
    const auto label = std::string(stack::display_text(row.direction));
    EXPECT_EQ(ops_error_of((*sender)->get_parameters()), row.sender) << label;
    EXPECT_EQ(ops_error_of((*sender)->get_capabilities(stack::MediaKind::Unspecified)), row.sender) << label;
    EXPECT_EQ(ops_error_of(receiver.get_parameters()), row.receiver) << label;
    EXPECT_EQ(ops_error_of((*transport)->state()), row.sender_transport) << label;
    EXPECT_EQ(ops_error_of((*transport)->ice_transport().state()), row.sender_transport) << label;
    // The plain calls answer whatever the direction.
    EXPECT_EQ((*sender)->id().index, 0u);
    EXPECT_EQ((*sender)->track()->track_id(), "mic-for-7");
  }
}

// Sender and transceiver are declared outside the block and so outlive the connection. They must
// not keep it alive, and must report an error rather than reach into it.
TEST(PeerConnectionOps, HandlesAnswerConnectionClosedOnceTheConnectionIsGone) {
  rtp_transceiver::RtpSenderPtr sender;
  rtp_transceiver::RtpTransceiverPtr transceiver;
  {
    ScriptedConnection c;
    sender = *c.pc->add_track(ops_track());
    transceiver = c.pc->get_transceivers().at(0);
  }
  // An empty weak reference behaves like one whose connection has gone.
  rtp_transceiver::RtpReceiver receiver(peer_connection::WeakShared{}, nullptr, stack::RTCRtpReceiverId{0});
  EXPECT_EQ(ops_error_of(sender->get_parameters()), "connection closed");
  EXPECT_EQ(ops_error_of(sender->replace_track(ops_track())), "connection closed");
  EXPECT_EQ(ops_error_of(receiver.get_synchronization_sources()), "connection closed");
  EXPECT_EQ(ops_error_of(transceiver->mid()), "connection closed");
  EXPECT_EQ(ops_error_of(transceiver->set_sender(nullptr)), "connection closed");
  // The id is kept in the handle itself and needs no connection.
  EXPECT_EQ(transceiver->id(), 0u);
}

TEST(PeerConnectionOps, TransceiverIndexOutsideTheListIsRefused) {
  ScriptedConnection c;
  // Index 3 points past the end of a list that is still empty; making the handle is allowed, and
  // the refusal comes with the first call.
  rtp_transceiver::RtpTransceiver stray(c.shared, 3);
  EXPECT_EQ(ops_error_of(stray.direction()), "RTPTransceiver not existed");
  EXPECT_EQ(ops_error_of(stray.sender()), "RTPTransceiver not existed");
  auto t = c.pc->add_transceiver_from_kind(stack::MediaKind::Audio, {});
  ASSERT_TRUE(t);
  // Two layers: the call can fail, and a call that succeeds can still hand back a null sender.
  ASSERT_TRUE((*t)->sender());
  EXPECT_TRUE(*(*t)->sender()) << "a sending transceiver made by kind carries a sender";
  ASSERT_TRUE((*t)->set_direction(RTCRtpTransceiverDirection::Recvonly));
  EXPECT_EQ(*(*t)->direction(), RTCRtpTransceiverDirection::Recvonly);
}

TEST(PeerConnectionOps, AddTrackBindsTheTrackAndRemoveTrackUnbindsIt) {
  ScriptedConnection c;
  auto track = ops_track();
  auto sender = c.pc->add_track(track);
  ASSERT_TRUE(sender);
  // local_tracks is read under its mutex, as the shared state requires, and the lock is released
  // before the next call on the connection.
  const auto bound = [&] {
    MutexLock lock(c.shared->local_tracks_mutex);
    return c.shared->local_tracks.contains("mic-for-7");
  };
  EXPECT_TRUE(bound());
  // Carries a number of its own and no ssrc, so the check below can tell that the packet was
  // passed on as written.
  wire::RtpPacket packet;
  packet.header.sequence_number = 77;
  ASSERT_TRUE(run_to_end(c.io, track->write_rtp(packet)));
  // Takes the command off the queue without waiting; the state has to be checked before the
  // command is dereferenced.
  auto [state, command] = c.commands->try_recv();
  ASSERT_EQ(state, RecvState::Value);
  auto* rtp = std::get_if<peer_connection::command::SenderRtp>(&*command);
  ASSERT_NE(rtp, nullptr);
  EXPECT_EQ(rtp->id.index, 0u);
  EXPECT_EQ(rtp->packet.header.sequence_number, 77) << "forwarded unchanged";

  ASSERT_TRUE(c.pc->remove_track(*sender));
  EXPECT_FALSE(bound());
  EXPECT_EQ(ops_error_of(run_to_end(c.io, track->write_rtp(packet))), "track is not binding yet");
  // Were this to wait for reports, the test would hang: nobody is left to deliver any.
  EXPECT_FALSE(run_to_end(c.io, track->read_rtcp())) << "an unbound track reads nothing, at once";
}

// WriteNotify is queued for each candidate the stack accepts, and a second command follows for
// passive TCP, where this side has to open the connection. The "candidate:" prefix is optional.
// Text that cannot be parsed as a candidate isn't an error here; it just brings no dial command.
TEST(PeerConnectionOps, RemoteCandidatesQueueWriteNotifyAndDialOnlyPassiveTcp) {
  const std::string tcp = "1 1 tcp 1518280447 198.51.100.7 9000 typ host tcptype ";
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"candidate:" + tcp + "passive", {"WriteNotify", "RemoteIceTcpPassiveCandidate"}},
      {tcp + "passive", {"WriteNotify", "RemoteIceTcpPassiveCandidate"}},
      {"candidate:" + tcp + "active", {"WriteNotify"}},
      {"candidate:1 1 udp 2130706431 198.51.100.7 9000 typ host", {"WriteNotify"}},
      {"candidate:not a candidate", {"WriteNotify"}},
  };
  for (const auto& [text, expected] : table) {
    ScriptedConnection c;
    stack::RTCIceCandidateInit init;
    init.candidate = text;
    EXPECT_TRUE(run_to_end(c.io, c.pc->add_ice_candidate(init))) << text;
    EXPECT_EQ(c.drain_commands(), expected) << text;
  }
  ScriptedConnection refused;
  // The candidate is passive TCP, which would otherwise queue two commands, so an empty queue
  // shows that the stack is asked first.
  refused.script->refuse_remote_candidate = Error("remote ufrag is empty");
  stack::RTCIceCandidateInit init;
  init.candidate = "candidate:" + tcp + "passive";
  EXPECT_EQ(ops_error_of(run_to_end(refused.io, refused.pc->add_ice_candidate(init))),
            "remote ufrag is empty");
  EXPECT_TRUE(refused.drain_commands().empty()) << "a stack error queues nothing";
}

// The smallest description these tests need; only the ICE credentials vary, since a change in them
// is what marks a restart.
std::string ops_offer(const char* ufrag, const char* pwd) {
  return fmt::format(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:{}\r\na=ice-pwd:{}\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n",
      ufrag, pwd);
}

// A remote offer marks a rebind when its ufrag or its password differs from the current remote
// description; one of them is enough. The answer row changes both and still marks nothing. Text
// that cannot be parsed is no restart, and the call itself succeeds.
TEST(PeerConnectionOps, RebindIsMarkedOnlyForRestartsWhenAskedFor) {
  struct Row {
    const char* name;
    bool rebind_on_restart;
    stack::RTCSessionDescription next;
    bool expected;
  };
  const auto current = stack::RTCSessionDescription::offer(ops_offer("abcd", "password-one-1234567890"));
  const Row rows[] = {
      {"same credentials", true,
       stack::RTCSessionDescription::offer(ops_offer("abcd", "password-one-1234567890")), false},
      {"new ufrag", true, stack::RTCSessionDescription::offer(ops_offer("wxyz", "password-one-1234567890")),
       true},
      {"new pwd", true, stack::RTCSessionDescription::offer(ops_offer("abcd", "password-two-1234567890")),
       true},
      {"an answer never", true,
       stack::RTCSessionDescription::answer(ops_offer("wxyz", "password-two-123456789")), false},
      {"not asked for", false,
       stack::RTCSessionDescription::offer(ops_offer("wxyz", "password-two-123456789")), false},
      {"unparsable", true, stack::RTCSessionDescription::offer("garbage"), false},
  };
  for (const auto& row : rows) {
    ScriptedConnection c(row.rebind_on_restart);
    // Supplies the old credentials the comparison needs.
    c.script->current_remote = current;
    ASSERT_TRUE(run_to_end(c.io, c.pc->set_remote_description(row.next))) << row.name;
    EXPECT_EQ(c.shared->rebind_pending.load(), row.expected) << row.name;
  }
  // The local way to restart: an offer with the restart option. The stack is asked in both rounds,
  // but the mark follows the setting given to the connection.
  for (bool rebind : {true, false}) {
    ScriptedConnection c(rebind);
    ASSERT_TRUE(c.pc->create_offer(stack::RTCOfferOptions{true}));
    EXPECT_TRUE(c.script->restart_requested);
    EXPECT_EQ(c.shared->rebind_pending.load(), rebind);
  }
}

TEST(PeerConnectionOps, WriteNotifyIsQueuedOnceWhileOneIsPending) {
  ScriptedConnection c;
  const auto offer = stack::RTCSessionDescription::offer(ops_offer("abcd", "password-one-1234567890"));
  // The first call queues the command and sets the pending flag; the other 299 find the flag set
  // and only raise yield_counter. Without this, a burst of calls would fill the queue with equal
  // commands.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(run_to_end(c.io, c.pc->set_remote_description(offer)));
  EXPECT_THAT(c.drain_commands(), ElementsAre("WriteNotify"));
  EXPECT_EQ(c.shared->yield_counter.load(), 299u);
  c.shared->write_notify_pending.store(false);  // as the Driver does at the top of a pass
  // With the flag cleared, the next call queues again; otherwise later changes would never wake
  // the Driver.
  ASSERT_TRUE(run_to_end(c.io, c.pc->set_remote_description(offer)));
  EXPECT_THAT(c.drain_commands(), ElementsAre("WriteNotify"));
}

// Each call reports the lost queue in its own way: some name the command that could not be sent,
// set_configuration gives a plain sentence, and close reports nothing.
TEST(PeerConnectionOps, AStoppedDriverTurnsSendsIntoTheirErrors) {
  ScriptedConnection c;
  auto track = ops_track();
  ASSERT_TRUE(c.pc->add_track(track));
  c.commands.reset();  // the Driver has ended
  EXPECT_EQ(
      ops_error_of(run_to_end(c.io, c.pc->set_local_description(stack::RTCSessionDescription::offer("v=0")))),
      "SendError(IceGathering)");
  EXPECT_EQ(ops_error_of(run_to_end(c.io, c.pc->restart_ice())), "SendError(IceGathering)");
  stack::RTCConfiguration config;
  config.ice_servers.push_back({{"turn:198.51.100.1:3478"}, "user", "secret-credential"});
  EXPECT_EQ(ops_error_of(run_to_end(c.io, c.pc->set_configuration(config))),
            "peer connection driver stopped");
  // The stack gets the configuration before the command is sent, so the error means the Driver
  // wasn't told, not that nothing changed.
  EXPECT_EQ(c.script->configuration, config) << "the stack keeps the new configuration";
  wire::RtpPacket packet;
  auto written = run_to_end(c.io, track->write_rtp(packet));
  ASSERT_FALSE(written);
  // The error text carries the debug form of the unsent command, here with sender index 0 and the
  // packet.
  EXPECT_THAT(written.error().text(), StartsWith("SendError(SenderRtp(RTCRtpSenderId(0), RtpPacket {"));
  run_to_end(c.io, c.pc->close());  // cannot fail, even with the queue gone
  // The stack is closed and the flag set although the queue is gone.
  EXPECT_EQ(c.script->closes, 1);
  EXPECT_TRUE(c.shared->closed.load());
}

// These texts can end up in errors and logs, as the SendError texts above show, so user name and
// credential must both be replaced while the policy stays readable.
TEST(PeerConnectionOps, CommandDebugFormsNameTheVariantAndHideCredentials) {
  peer_connection::command::UpdateIceConfiguration update;
  update.ice_servers.push_back({{"turn:198.51.100.1:3478"}, "alice", "hunter2-secret"});
  update.ice_transport_policy = RTCIceTransportPolicy::Relay;
  const auto text = peer_connection::debug_text(peer_connection::DriverCommand{update});
  EXPECT_THAT(text, StartsWith("UpdateIceConfiguration { ice_servers: [RTCIceServer"));
  EXPECT_THAT(text, HasSubstr("ice_transport_policy: Relay }"));
  EXPECT_THAT(text, HasSubstr("<redacted>"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2-secret")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("alice")));
  EXPECT_EQ(
      peer_connection::debug_text(peer_connection::DriverCommand{peer_connection::command::WriteNotify{}}),
      "WriteNotify");
  EXPECT_EQ(peer_connection::debug_text(peer_connection::DriverCommand{peer_connection::command::Close{}}),
            "Close");
  // A command with unnamed fields prints them in parentheses, and an empty packet list shows as
  // [].
  EXPECT_EQ(peer_connection::debug_text(peer_connection::DriverCommand{
                peer_connection::command::ReceiverRtcp{stack::RTCRtpReceiverId{4}, {}}}),
            "ReceiverRtcp(RTCRtpReceiverId(4), [])");
}

}  // namespace
}  // namespace zelko::webrtc::testing

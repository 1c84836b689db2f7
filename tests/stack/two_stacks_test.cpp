/*
 * Exercises two connected stacks end to end: setup, media and RTCP in both directions, statistics,
 * ICE restart, close, and the failures and limits around them. Tests built on the fixture start
 * from an established call, while the others build their own pair so that they can alter the
 * description, the datagram filter or the settings before connecting. Nothing moves by itself: a
 * write only queues a datagram inside the sending stack, and a pass over the network carries it
 * across and collects the receiver's events and media. Checks on received media therefore come
 * after the network has been drained. Collected media is not cleared between phases, so later
 * counts include earlier traffic.
 */
#include "two_stacks.hpp"

#include <gtest/gtest.h>

#include "stack/stack.hpp"
#include "wire/rtcp_reports.hpp"

namespace zelko::stack {
namespace {

using testing::opus_packet;
using testing::TwoStacks;

// Copies out the RTP packets received for one track, in arrival order. RTCP messages, which share
// the same list, are passed over.
std::vector<wire::RtpPacket> rtp_of(const testing::Side& s, const std::string& track) {
  std::vector<wire::RtpPacket> out;
  for (const auto& m : s.media) {
    if (const auto* r = std::get_if<RtpMessage>(&m); r && r->track_id == track) out.push_back(r->packet);
  }
  return out;
}

// The order in SetUp matters: tracks are added first so that the offer and the answer describe
// them, and candidates are exchanged only once both sides hold descriptions. Side a makes the
// offer, which is why it starts as the controlling ICE side.
struct Call : ::testing::Test {
  TwoStacks net;
  RTCRtpSenderId a_sender, b_sender;

  void SetUp() override {
    a_sender = net.a.stack->add_track(testing::audio_track("mic-for-2", 1111)).value();
    b_sender = net.b.stack->add_track(testing::audio_track("mic-for-1", 2222)).value();
    ASSERT_TRUE(net.negotiate(net.a, net.b));
    net.gather();
    ASSERT_TRUE(net.connect());
  }

  // Sends sequence numbers first to first + count - 1 from each side, so (4, 3) sends 4, 5 and 6.
  // The sum first + count must not exceed 65535: the comparison is done in int while the counter
  // is 16 bits wide and would wrap before reaching a larger bound. Draining after each 10 ms step
  // delivers a packet before the next one is written.
  void send_both_ways(std::uint16_t first, std::uint16_t count) {
    for (std::uint16_t i = first; i < first + count; ++i) {
      ASSERT_TRUE(net.a.stack->write_rtp(a_sender, net.now, opus_packet(1111, i)));
      ASSERT_TRUE(net.b.stack->write_rtp(b_sender, net.now, opus_packet(2222, i)));
      net.advance(std::chrono::milliseconds(10));
      while (net.pass()) {
      }
    }
  }
};

TEST_F(Call, OfferAnswerIceDtlsAndMediaBothWays) {
  for (auto* s : {&net.a, &net.b}) {
    SCOPED_TRACE(s == &net.a ? "a" : "b");
    EXPECT_EQ(s->stack->signaling_state(), RTCSignalingState::Stable);
    EXPECT_EQ(s->stack->dtls_transport().state, RTCDtlsTransportState::Connected);
    EXPECT_FALSE(s->stack->dtls_transport().remote_certificates.empty());
    EXPECT_TRUE(s->stack->current_local_description());
    EXPECT_TRUE(s->stack->current_remote_description());
    EXPECT_FALSE(s->stack->pending_local_description());
    EXPECT_EQ(s->stack->can_trickle_ice_candidates(), CanTrickle::True);
    const auto* t = s->stack->transceiver(0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mid, "0");
    EXPECT_EQ(t->current_direction, RTCRtpTransceiverDirection::Sendrecv);
    // Two codecs because audio_config registers both Opus and RED. Opus is registered first and is
    // expected to stay first after negotiation.
    ASSERT_EQ(t->negotiated_codecs.size(), 2u);
    EXPECT_EQ(t->negotiated_codecs[0].payload_type, 111);
  }
  EXPECT_EQ(net.a.stack->ice_transport().role, RTCIceRole::Controlling);
  EXPECT_EQ(net.b.stack->ice_transport().role, RTCIceRole::Controlled);
  // The receiver learned the sender's ids from the description.
  EXPECT_EQ(net.b.stack->transceiver(0)->receiver->track.track_id, "mic-for-2");
  EXPECT_EQ(net.b.stack->transceiver(0)->receiver->track.stream_id, "zelko");

  send_both_ways(1, 20);
  auto at_b = rtp_of(net.b, "mic-for-2");
  auto at_a = rtp_of(net.a, "mic-for-1");
  ASSERT_EQ(at_b.size(), 20u);
  ASSERT_EQ(at_a.size(), 20u);
  EXPECT_EQ(at_b[0], opus_packet(1111, 1));
  // Numbering starts at 1, so index 19 holds sequence number 20, with timestamp 480 * 20 = 9600
  // and sixty payload bytes of value 20. Comparing the whole packet covers the header as well as
  // the payload.
  EXPECT_EQ(at_a[19], opus_packet(2222, 20));

  // The open event came once, naming the receiver and the SSRC, before the packets were taken.
  auto opens = net.b.events_of<StackTrackEvent>(StackEventKind::Track);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].kind, TrackEventKind::Open);
  EXPECT_EQ(opens[0].init.ssrc, 1111u);
  EXPECT_EQ(opens[0].init.receiver_id, RTCRtpReceiverId{0});
  EXPECT_EQ(opens[0].init.stream_ids, std::vector<std::string>{"zelko"});

  // The local description carries the candidates gathered so far.
  auto local = net.a.stack->local_description()->sdp;
  EXPECT_NE(local.find("a=candidate:1 1 udp 2130706431 198.51.100.1 5000 typ host"), std::string::npos);
  // This line comes from the empty candidate that gather() adds after the real one.
  EXPECT_NE(local.find("a=end-of-candidates"), std::string::npos);
}

TEST_F(Call, RtcpReachesTheRightTrackBothWays) {
  send_both_ways(1, 5);
  wire::ReceiverReport rr;
  rr.ssrc = 2222;
  // The report is about SSRC 1111, the stream a sends. Side a must therefore file it under its own
  // outgoing track, mic-for-2, and not under the track it receives from b.
  rr.reports.push_back(wire::ReceptionReport{1111, 0, 0, 5, 0, 0, 0});
  ASSERT_TRUE(net.b.stack->write_receiver_rtcp(RTCRtpReceiverId{0}, net.now, {rr}));
  while (net.pass()) {
  }
  bool feedback_for_local = false;
  for (const auto& m : net.a.media) {
    if (const auto* r = std::get_if<RtcpMessage>(&m))
      feedback_for_local = feedback_for_local || r->track_id == "mic-for-2";
  }
  EXPECT_TRUE(feedback_for_local);
  // The interceptors' own reports flow after a few seconds.
  net.run_until([] { return false; }, std::chrono::milliseconds(2500), std::chrono::milliseconds(50));
  bool report_from_remote = false;
  for (const auto& m : net.a.media) {
    if (const auto* r = std::get_if<RtcpMessage>(&m))
      report_from_remote = report_from_remote || r->track_id == "mic-for-1";
  }
  EXPECT_TRUE(report_from_remote);
}

TEST_F(Call, ForgedAndReplayedMediaAreDroppedAndCounted) {
  send_both_ways(1, 1);
  // Replay what a sends, and a copy with a flipped byte.
  ASSERT_TRUE(net.a.stack->write_rtp(a_sender, net.now, opus_packet(1111, 2)));
  // Taking the datagram straight from the stack keeps it away from pass(), so the test decides how
  // often and in what form b sees it.
  auto d = net.a.stack->poll_write().value();
  auto forged = d;
  // Byte 3 is the low byte of the RTP sequence number, so 2 becomes 2 ^ 0x10 = 18.
  forged.payload[3] ^= 0x10;  // a sequence number not seen yet: only the tag can refuse it
  // deliver() takes its datagram by value and swaps the addresses in that copy, so d can be handed
  // over again unchanged.
  net.deliver(true, d);
  net.deliver(true, d);
  net.deliver(true, forged);
  // A good packet from an address that is none of a's candidates.
  ASSERT_TRUE(net.a.stack->write_rtp(a_sender, net.now, opus_packet(1111, 3)));
  auto stray = net.a.stack->poll_write().value();
  // The address is changed on the sender's side of the datagram, because deliver() swaps the two
  // and b then sees it as the peer address.
  stray.transport.local_addr = *wire::SocketAddr::parse("198.51.100.66:5000");
  net.deliver(true, stray);
  net.take_events(net.b, net.a);
  // The two packets are number 1 and the first delivery of number 2. The replay, the forgery and
  // the packet from the unknown address must all be absent.
  EXPECT_EQ(rtp_of(net.b, "mic-for-2").size(), 2u);
  auto report = net.b.stack->get_stats(net.now, std::nullopt);
  const auto* t = std::get_if<TransportStats>(report.find(std::string(kDtlsTransportId)));
  ASSERT_TRUE(t);
  // The stray packet shows up in neither counter: one replay and one failed tag account for the
  // other two drops.
  EXPECT_EQ(t->srtp_replay_drops, 1u);
  EXPECT_EQ(t->srtp_auth_failures, 1u);
}

// The stack reads each datagram where the caller received it, as the Driver's
// reused receive buffer: what it hands out owns its bytes, whether the packet is
// kept for long (a queued track) or dropped at once (a reader taking it as it
// comes, whose storage the stack then uses again).
TEST_F(Call, MediaOwnsItsBytesWhenTheReceiveBufferIsReused) {
  std::vector<std::uint8_t> receive_buffer(1500);
  std::vector<wire::RtpPacket> kept;
  std::vector<std::uint16_t> kept_seqs;
  for (std::uint16_t seq = 1; seq <= 60; ++seq) {
    ASSERT_TRUE(net.a.stack->write_rtp(a_sender, net.now, opus_packet(1111, seq)));
    auto d = net.a.stack->poll_write().value();
    std::copy(d.payload.begin(), d.payload.end(), receive_buffer.begin());
    // Swaps the addresses by hand, as deliver() would. deliver() is not used here because it
    // passes a datagram that owns its payload, while this test needs a view into the shared
    // buffer.
    wire::TransportContext seen{d.transport.peer_addr, d.transport.local_addr, d.transport.transport_protocol,
                                d.transport.ecn};
    ASSERT_TRUE(net.b.stack->handle_read(
        wire::DatagramView(net.now, seen, std::span(receive_buffer).first(d.payload.size()))));
    // Overwriting before poll_media() means a packet that still pointed into the buffer would read
    // as 0xEE bytes and fail the comparison below.
    std::fill(receive_buffer.begin(), receive_buffer.end(), std::uint8_t{0xEE});
    while (auto m = net.b.stack->poll_media()) {
      auto* rtp = std::get_if<RtpMessage>(&*m);
      if (!rtp) continue;
      EXPECT_EQ(rtp->packet, opus_packet(1111, seq));
      // Keeps 7, 14, and so on up to 56, which makes 8 of the 60 packets. The rest are released at
      // once, so storage can be reused while the kept packets are still alive.
      if (seq % 7 == 0) {
        kept.push_back(std::move(rtp->packet));
        kept_seqs.push_back(seq);
      }
    }
  }
  ASSERT_EQ(kept.size(), 8u);
  // Compared again after all the later packets have gone through, which would expose a kept packet
  // whose storage had been reused.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], opus_packet(1111, kept_seqs[i]));
}

TEST_F(Call, StatsListCandidatesAndTheNominatedPair) {
  auto report = net.a.stack->get_stats(net.now, std::nullopt);
  int local = 0, remote = 0, nominated = 0;
  for (const auto& id : report.ids) {
    const auto* e = report.find(id);
    if (const auto* c = std::get_if<IceCandidateStats>(e)) {
      (c->remote ? remote : local)++;
      EXPECT_EQ(id, (c->remote ? "RTCRemoteIceCandidate_" : "RTCLocalIceCandidate_") + c->id);
    }
    if (const auto* p = std::get_if<IceCandidatePairStats>(e); p && p->nominated) {
      ++nominated;
      // The pair refers to its candidates by bare id, so the prefix has to be added to find their
      // own entries in the report.
      EXPECT_TRUE(report.find("RTCLocalIceCandidate_" + p->local_candidate_id));
      EXPECT_TRUE(report.find("RTCRemoteIceCandidate_" + p->remote_candidate_id));
      EXPECT_GT(p->requests_sent + p->responses_received, 0u);
    }
  }
  EXPECT_EQ(local, 1);
  EXPECT_EQ(remote, 1);
  EXPECT_EQ(nominated, 1);

  // A selector narrows the report to one sender's or receiver's stream.
  send_both_ways(1, 4);
  auto sent = net.a.stack->get_stats(net.now, StatsSelector{StatsSelector::Kind::Sender, 0});
  ASSERT_EQ(sent.ids.size(), 1u);
  const auto* out = std::get_if<OutboundRtpStats>(sent.find(sent.ids[0]));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ssrc, 1111u);
  // Exactly the four packets just sent: the fixture connects without sending any media of its own.
  EXPECT_EQ(out->packets_sent, 4u);
  auto got = net.a.stack->get_stats(net.now, StatsSelector{StatsSelector::Kind::Receiver, 0});
  ASSERT_EQ(got.ids.size(), 1u);
  const auto* in = std::get_if<InboundRtpStats>(got.find(got.ids[0]));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->ssrc, 2222u);
  EXPECT_EQ(in->packets_received, 4u);
  EXPECT_EQ(in->track_id, "mic-for-1");
}

TEST_F(Call, IceRestartKeepsDtlsAndMedia) {
  send_both_ways(1, 3);
  // Held by value, so the comparison after the restart is against the old credentials.
  auto before = net.a.stack->ice_transport().local_parameters;
  auto fingerprint = net.b.stack->dtls_transport().remote_certificates;
  ASSERT_TRUE(net.negotiate(net.a, net.b, RTCOfferOptions{true}));
  EXPECT_NE(net.a.stack->ice_transport().local_parameters, before);
  // The restart needs candidates again, so both sides supply the same host addresses under the new
  // credentials.
  net.gather();
  ASSERT_TRUE(net.run_until([&] {
    return net.a.stack->ice_connection_state() == RTCIceConnectionState::Connected &&
           net.b.stack->ice_connection_state() == RTCIceConnectionState::Connected;
  }));
  EXPECT_EQ(net.b.stack->dtls_transport().remote_certificates, fingerprint);
  send_both_ways(4, 3);
  // Three packets from before the restart and three from after it. The sequence numbers continue
  // at 4, so none of them repeats an earlier one.
  EXPECT_EQ(rtp_of(net.b, "mic-for-2").size(), 6u);
  EXPECT_EQ(rtp_of(net.a, "mic-for-1").size(), 6u);
}

TEST_F(Call, IceRestartOfferedByTheAnswererSwapsRolesAndKeepsMedia) {
  auto a_before = net.a.stack->ice_transport().local_parameters;
  // Side b makes this offer although a made the first one, so the controlling role is expected to
  // move from a to b.
  ASSERT_TRUE(net.negotiate(net.b, net.a, RTCOfferOptions{true}));
  // Both sides have new credentials; the new offerer controls.
  EXPECT_NE(net.a.stack->ice_transport().local_parameters, a_before);
  net.gather();
  ASSERT_TRUE(net.run_until([&] {
    return net.a.stack->ice_connection_state() == RTCIceConnectionState::Connected &&
           net.b.stack->ice_connection_state() == RTCIceConnectionState::Connected;
  }));
  EXPECT_EQ(net.b.stack->ice_transport().role, RTCIceRole::Controlling);
  EXPECT_EQ(net.a.stack->ice_transport().role, RTCIceRole::Controlled);
  EXPECT_EQ(net.a.stack->dtls_transport().state, RTCDtlsTransportState::Connected);
  send_both_ways(1, 3);
  EXPECT_EQ(rtp_of(net.b, "mic-for-2").size(), 3u);
  EXPECT_EQ(rtp_of(net.a, "mic-for-1").size(), 3u);
}

TEST_F(Call, CloseIsIdempotentAndAnswersConnectionClosed) {
  ASSERT_TRUE(net.a.stack->close());
  // The second call must succeed as well, not report that the connection is already closed.
  ASSERT_TRUE(net.a.stack->close());
  EXPECT_EQ(net.a.stack->connection_state(), RTCPeerConnectionState::Closed);
  EXPECT_EQ(net.a.stack->signaling_state(), RTCSignalingState::Closed);
  auto offer = net.a.stack->create_offer(std::nullopt);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().text(), "connection closed");
  EXPECT_EQ(net.a.stack->write_rtp(a_sender, net.now, opus_packet(1111, 9)).error().text(),
            "connection closed");
  EXPECT_FALSE(net.a.stack->poll_timeout());
  // The peer hears close_notify: its DTLS transport closes, media to it stops.
  while (net.pass()) {
  }
  EXPECT_EQ(net.b.stack->dtls_transport().state, RTCDtlsTransportState::Closed);
  // The connection state stays Connected even though DTLS has closed, so a caller cannot rely on
  // that state alone to know whether a write will be accepted.
  EXPECT_EQ(net.b.stack->connection_state(), RTCPeerConnectionState::Connected);
  EXPECT_FALSE(net.b.stack->write_rtp(b_sender, net.now, opus_packet(2222, 9)));
}

TEST(TwoStackFailure, WrongFingerprintFailsTheConnectionWithoutMedia) {
  TwoStacks net;
  auto sender = net.a.stack->add_track(testing::audio_track("t", 1)).value();
  (void)net.b.stack->add_track(testing::audio_track("u", 2));
  auto offer = net.a.stack->create_offer(std::nullopt).value();
  // Side a applies its own offer before the text is altered, so only b receives the changed
  // fingerprint.
  ASSERT_TRUE(net.a.stack->set_local_description(net.now, offer));
  // Someone in the middle swaps the fingerprint.
  auto at = offer.sdp.find("a=fingerprint:sha-256 ") + 22;
  offer.sdp[at] = offer.sdp[at] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(net.b.stack->set_remote_description(net.now, offer));
  auto answer = net.b.stack->create_answer(std::nullopt).value();
  ASSERT_TRUE(net.b.stack->set_local_description(net.now, answer));
  ASSERT_TRUE(net.a.stack->set_remote_description(net.now, answer));
  net.gather();
  ASSERT_TRUE(
      net.run_until([&] { return net.b.stack->connection_state() == RTCPeerConnectionState::Failed; }));
  EXPECT_EQ(net.b.stack->dtls_transport().state, RTCDtlsTransportState::Failed);
  auto states = net.b.events_of<RTCPeerConnectionState>(StackEventKind::PeerConnectionStateChange);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), RTCPeerConnectionState::Failed);
  EXPECT_FALSE(net.a.stack->write_rtp(sender, net.now, wire::RtpPacket{}));
  EXPECT_TRUE(net.b.media.empty());
}

TEST(TwoStackFailure, AnswerInTheWrongStateNamesTheTransition) {
  TwoStacks net;
  (void)net.a.stack->add_track(testing::audio_track("t", 1));
  (void)net.b.stack->add_track(testing::audio_track("u", 2));
  ASSERT_TRUE(net.negotiate(net.a, net.b));
  // This is the answer a has already applied. With a back in Stable there is no offer for it to
  // answer, and the refusal must leave that state untouched.
  auto stale = net.b.stack->current_local_description().value();
  auto r = net.a.stack->set_remote_description(net.now, stale);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid proposed signaling state transition"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(net.a.stack->signaling_state(), RTCSignalingState::Stable);
}

TEST(TwoStackFailure, LostAndReorderedDtlsFlightsRecover) {
  StackSettings settings;
  // A short timeout leaves room for many retransmissions within the three-second limit used below.
  settings.dtls_retransmit_timeout = std::chrono::milliseconds(25);
  // 0: the first flights are lost whole; 1: the first three datagrams arrive late;
  // 2: a third of them are lost at random (seeded).
  for (int pattern : {0, 1, 2}) {
    SCOPED_TRACE(::testing::Message() << "pattern " << pattern);
    TwoStacks net(settings);
    net.real_time = true;
    (void)net.a.stack->add_track(testing::audio_track("t", 1));
    (void)net.b.stack->add_track(testing::audio_track("u", 2));
    ASSERT_TRUE(net.negotiate(net.a, net.b));
    std::size_t dtls_seen = 0;
    std::deque<std::pair<bool, StackDatagram>> late;
    std::uint32_t seed = 12345;
    net.filter = [&](bool from_a, const StackDatagram& d) {
      // A first byte from 20 to 63 marks DTLS when protocols share a port. Everything else, such
      // as the ICE checks, passes untouched, so only the handshake is disturbed.
      if (d.payload.empty() || d.payload[0] < 20 || d.payload[0] > 63) return true;
      ++dtls_seen;
      // The count covers both directions together, so the first six DTLS datagrams are lost,
      // whichever side wrote them.
      if (pattern == 0) return dtls_seen > 6;
      if (pattern == 2) {
        // A linear congruential generator: the state wraps at 32 bits, and the upper half is used
        // because the low bits of such a generator repeat quickly. A remainder of 0 drops the
        // datagram.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % 3 != 0;
      }
      if (dtls_seen <= 3) {
        late.emplace_back(from_a, d);
        return false;
      }
      return true;
    };
    net.gather();
    bool ok = net.run_until(
        [&] {
          // Held datagrams are released once a fifth DTLS datagram has been seen, so they arrive
          // behind newer ones. The condition runs between passes, and deliver() bypasses the
          // filter, so they are neither counted nor held a second time.
          while (!late.empty() && dtls_seen > 4) {
            auto [from_a, d] = late.front();
            late.pop_front();
            net.deliver(from_a, d);
          }
          return net.a.connected() && net.b.connected();
        },
        std::chrono::seconds(3), std::chrono::milliseconds(5));
    EXPECT_TRUE(ok) << pattern;
  }
}

}  // namespace
}  // namespace zelko::stack

namespace zelko::stack {
namespace {

StackSettings capped(std::size_t receive_streams) {
  StackSettings settings;
  settings.max_receive_streams = receive_streams;
  return settings;
}

// a sends track "t" (SSRC 1111) to b, which sends "u" (2222); connected.
void open_one_track(TwoStacks& net, RTCRtpSenderId& sender) {
  sender = net.a.stack->add_track(testing::audio_track("t", 1111)).value();
  (void)net.b.stack->add_track(testing::audio_track("u", 2222));
  ASSERT_TRUE(net.negotiate(net.a, net.b));
  net.gather();
  ASSERT_TRUE(net.connect());
}

TEST(TwoStackLimits, ReceiveStreamsPastTheCapAreDroppedAndCounted) {
  TwoStacks net(capped(1));
  RTCRtpSenderId sender{};
  open_one_track(net, sender);
  // A failed ASSERT inside the helper returns only from the helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  for (std::uint32_t ssrc : {1111u, 3333u, 1111u, 4444u}) {
    wire::RtpPacket p;
    p.header.payload_type = 111;
    p.header.ssrc = ssrc;
    // The delivered count grows between writes, so the second packet for 1111 gets a new sequence
    // number and is not mistaken for a replay.
    p.header.sequence_number = static_cast<std::uint16_t>(ssrc + net.delivered);
    ASSERT_TRUE(net.a.stack->write_rtp(sender, net.now, p));
    while (net.pass()) {
    }
  }
  std::size_t rtp = 0;
  for (const auto& m : net.b.media) rtp += std::holds_alternative<RtpMessage>(m);
  // The single place belongs to 1111, so its two packets arrive, while those of 3333 and 4444 are
  // dropped and counted.
  EXPECT_EQ(rtp, 2u);
  auto report = net.b.stack->get_stats(net.now, std::nullopt);
  EXPECT_EQ(std::get<TransportStats>(*report.find(std::string(kDtlsTransportId))).unknown_ssrc_drops, 2u);
}

// A sender that restarts comes back under a new SSRC each time: past the cap, the new
// stream takes the place of the one heard longest ago (never one the description
// named), so the friend stays heard, and what is kept of the streams stays bounded.
TEST(TwoStackLimits, NewStreamsPastTheCapTakeThePlaceOfTheStalest) {
  TwoStacks net(capped(3));
  RTCRtpSenderId sender{};
  open_one_track(net, sender);
  if (HasFatalFailure()) return;
  std::vector<std::uint32_t> ssrcs{1111, 1111};
  // Three packets for each of 7000 to 7009. With the two before and the one after, 33 packets are
  // sent.
  for (std::uint32_t n = 0; n < 10; ++n) ssrcs.insert(ssrcs.end(), 3, 7000 + n);
  ssrcs.push_back(1111);
  std::uint16_t seq = 0;
  for (auto ssrc : ssrcs) {
    ASSERT_TRUE(net.a.stack->write_rtp(sender, net.now, testing::opus_packet(ssrc, ++seq)));
    // Moving the clock between packets gives the streams different last-heard times, which is what
    // the choice of the stalest depends on.
    net.advance(std::chrono::milliseconds(10));
    while (net.pass()) {
    }
  }
  const auto got = rtp_of(net.b, "t");
  ASSERT_EQ(got.size(), ssrcs.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].header.ssrc, ssrcs[i]);
  auto report = net.b.stack->get_stats(net.now, std::nullopt);
  EXPECT_EQ(std::get<TransportStats>(*report.find(std::string(kDtlsTransportId))).unknown_ssrc_drops, 0u);
  std::size_t inbound = 0;
  for (const auto& id : report.ids) inbound += std::holds_alternative<InboundRtpStats>(*report.find(id));
  EXPECT_EQ(inbound, 3u);
  const auto& codings = net.b.stack->transceiver(0)->receiver->track.codings;
  std::vector<std::uint32_t> kept;
  for (const auto& c : codings) kept.push_back(c.ssrc.value_or(0));
  // With a cap of 3, 1111 keeps its place and two are left for the others: 7002 displaces 7000,
  // and so on until 7009 displaces 7007. By then 1111 has been silent longest, yet it stays
  // because the description named it.
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{1111, 7008, 7009}));
  // Open events up to the cap's worth: the track is open, the rest come silently.
  EXPECT_EQ(net.b.events_of<StackTrackEvent>(StackEventKind::Track).size(), 3u);
}

}  // namespace
}  // namespace zelko::stack

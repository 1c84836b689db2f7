// The datagram pump: first-byte demultiplexing, the ICE agent, DTLS, SRTP, the
// interceptor chain both ways, candidates, timers and the output queues.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "stack/stack_impl.hpp"
#include "wire/rtcp_packet.hpp"

namespace zelko::stack {

namespace {

// Media for an application that does not drain it is bounded.
constexpr std::size_t kMaxMediaQueue = 8192;

RTCIceConnectionState ice_state_of_agent(ice::ConnectionState s) {
  switch (s) {
    case ice::ConnectionState::New:
      return RTCIceConnectionState::New;
    case ice::ConnectionState::Checking:
      return RTCIceConnectionState::Checking;
    case ice::ConnectionState::Connected:
      return RTCIceConnectionState::Connected;
    case ice::ConnectionState::Completed:
      return RTCIceConnectionState::Completed;
    case ice::ConnectionState::Failed:
      return RTCIceConnectionState::Failed;
    case ice::ConnectionState::Disconnected:
      return RTCIceConnectionState::Disconnected;
    case ice::ConnectionState::Closed:
      return RTCIceConnectionState::Closed;
    case ice::ConnectionState::Unspecified:
      break;
  }
  return RTCIceConnectionState::New;
}

std::string_view strip_candidate_prefix(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  return text;
}

}  // namespace

void Stack::Impl::refresh_peer_context() {
  peer_ctx.reset();
  auto selected = agent->selected_candidates();
  if (!selected) return;
  const auto& [local, remote_candidate] = *selected;
  wire::TransportContext ctx;
  ctx.peer_addr = remote_candidate.resolved_addr();
  ctx.local_addr = local.resolved_addr();
  // Reflexive candidates send from their base, as the agent's own checks do.
  if ((local.candidate_type() == ice::CandidateType::ServerReflexive ||
       local.candidate_type() == ice::CandidateType::PeerReflexive) &&
      local.related_address()) {
    if (auto ip = wire::IpAddr::parse(local.related_address()->address))
      ctx.local_addr = wire::SocketAddr{*ip, local.related_address()->port};
  }
  ctx.transport_protocol =
      ice::is_tcp(local.network_type()) ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp;
  peer_ctx = ctx;
}

RTCIceCandidate Stack::Impl::local_candidate_event(const ice::Candidate& c) const {
  // Candidates belong to the BUNDLE transport: the first section with a mid.
  RTCIceCandidate event{c, "0", 0, local_ice.ufrag};
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (is_application(i)) {
      event.sdp_mid = application_mid;
      event.sdp_mline_index = static_cast<std::uint16_t>(i);
      break;
    }
    if (sections[i] && transceivers[*sections[i]].mid) {
      event.sdp_mid = *transceivers[*sections[i]].mid;
      event.sdp_mline_index = static_cast<std::uint16_t>(i);
      break;
    }
  }
  return event;
}

bool Stack::Impl::from_remote_candidate(const wire::TransportContext& ctx) const {
  const auto& remote_candidates = agent->remote_candidates();
  return std::any_of(remote_candidates.begin(), remote_candidates.end(),
                     [&](const ice::Candidate& c) { return c.resolved_addr() == ctx.peer_addr; });
}

void Stack::Impl::send_to_peer(std::vector<std::uint8_t> payload) {
  if (!peer_ctx) return;  // no selected pair (yet, or any more): nothing can leave
  outgoing.push_back(StackDatagram{clock, *peer_ctx, std::move(payload)});
}

void Stack::Impl::pump_agent(Instant) {
  while (auto d = agent->poll_outgoing()) outgoing.push_back(std::move(*d));
  refresh_peer_context();
  while (auto e = agent->poll_event()) {
    if (e->kind != ice::AgentEvent::Kind::ConnectionStateChanged || closed) continue;
    auto s = ice_state_of_agent(e->state);
    if (s == ice_state) continue;
    ice_state = s;
    emit(StackEventKind::IceConnectionStateChange, s);
    update_states();
  }
  maybe_start_dtls();
  maybe_start_sctp();  // a renegotiation may bring data channels to a connected DTLS
  update_states();
}

void Stack::Impl::maybe_start_dtls() {
  if (closed || dtls->started() || dtls_role == DtlsRole::Auto) return;
  if (ice_state != RTCIceConnectionState::Connected && ice_state != RTCIceConnectionState::Completed) return;
  (void)pump_dtls(dtls->start(dtls_role, remote_fingerprints));
}

Result<void> Stack::Impl::pump_dtls(Result<void> step) {
  while (auto d = dtls->poll_datagram()) send_to_peer(std::move(*d));
  if (!step) {
    ZLOG_WARN(kTarget, "DTLS failed", log::field("error", step.error().display()));
  } else if (dtls->state() == RTCDtlsTransportState::Connected && !srtp) {
    auto keys = dtls->srtp_keys();
    auto context = keys ? SrtpContext::create(*keys, settings.srtp_replay_window)
                        : Result<std::unique_ptr<SrtpContext>>(fail("no SRTP keys"));
    if (!context) {
      ZLOG_WARN(kTarget, "SRTP could not be keyed", log::field("error", context.error().display()));
      step = std::unexpected(context.error());
    } else {
      srtp = std::move(*context);
      ZLOG_DEBUG(kTarget, "DTLS connected", log::field("profile", display_text(srtp->profile())));
      attach_streams();
    }
  }
  maybe_start_sctp();
  pump_sctp();
  update_states();
  return step;
}

void Stack::Impl::attach_streams() {
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    const auto& t = transceivers[i];
    if (!t.has_transport || t.negotiated_codecs.empty()) continue;
    interceptor::StreamDescription d;
    d.clock_rate = t.negotiated_codecs.front().capability.clock_rate;
    for (const auto& fb : t.negotiated_codecs.front().capability.rtcp_feedback)
      d.rtcp_feedback.push_back({fb.typ, fb.parameter});
    for (const auto& e : t.negotiated_extensions) d.rtp_header_extensions.push_back({e.uri, e.id});
    if (t.sender && has_send(t.current_direction) && !local_streams.contains(t.sender->ssrc)) {
      d.ssrc = t.sender->ssrc;
      chain->attach_local_stream(d);
      local_streams[t.sender->ssrc] = i;
    }
  }
  for (auto& [ssrc, stream] : receive_streams) {
    if (stream.attached || stream.transceiver >= transceivers.size()) continue;
    const auto& t = transceivers[stream.transceiver];
    if (t.negotiated_codecs.empty()) continue;
    interceptor::StreamDescription d;
    d.ssrc = ssrc;
    d.clock_rate = t.negotiated_codecs.front().capability.clock_rate;
    for (const auto& fb : t.negotiated_codecs.front().capability.rtcp_feedback)
      d.rtcp_feedback.push_back({fb.typ, fb.parameter});
    for (const auto& e : t.negotiated_extensions) d.rtp_header_extensions.push_back({e.uri, e.id});
    chain->attach_remote_stream(d);
    stream.attached = true;
  }
}

void Stack::Impl::drain_chain_writes() {
  while (auto p = chain->poll_write()) {
    if (!srtp) continue;
    std::vector<std::uint8_t> buf;
    if (const auto* rtp = p->rtp()) {
      buf.reserve(rtp->marshal_size() + 32);
      if (!wire::marshal_rtp(*rtp, buf) || !srtp->protect_rtp(buf)) continue;
    } else if (const auto* rtcp = p->rtcp()) {
      if (rtcp->empty()) continue;
      auto bytes = wire::marshal_rtcp(*rtcp);
      if (!bytes) continue;
      buf = std::move(*bytes);
      if (!srtp->protect_rtcp(buf)) continue;
    }
    ++packets_sent;
    bytes_sent += buf.size();
    send_to_peer(std::move(buf));
  }
}

std::string Stack::Impl::track_id_of_rtcp(const interceptor::RtcpList& list) const {
  auto remote_track = [&](std::uint32_t ssrc) -> std::string {
    auto it = receive_streams.find(ssrc);
    if (it == receive_streams.end() || it->second.transceiver >= transceivers.size()) return {};
    const auto& t = transceivers[it->second.transceiver];
    return t.receiver ? t.receiver->track.track_id : std::string();
  };
  auto local_track = [&](std::uint32_t ssrc) -> std::string {
    auto it = local_streams.find(ssrc);
    if (it == local_streams.end() || it->second >= transceivers.size()) return {};
    const auto& t = transceivers[it->second];
    return t.sender && t.sender->track ? t.sender->track->track_id : std::string();
  };
  // About a stream the peer sends (its sender report or source description): its
  // remote track; else feedback on ours (reception reports, NACK, PLI, TWCC).
  for (const auto& p : list) {
    std::string id;
    if (const auto* sr = std::get_if<wire::SenderReport>(&p)) id = remote_track(sr->ssrc);
    if (const auto* sd = std::get_if<wire::SourceDescription>(&p)) {
      for (const auto& c : sd->chunks)
        if (id.empty()) id = remote_track(c.source);
    }
    if (!id.empty()) return id;
  }
  for (const auto& p : list) {
    std::string id;
    auto reports = [&](const std::vector<wire::ReceptionReport>& r) {
      for (const auto& b : r)
        if (id.empty()) id = local_track(b.ssrc);
    };
    if (const auto* sr = std::get_if<wire::SenderReport>(&p)) reports(sr->reports);
    if (const auto* rr = std::get_if<wire::ReceiverReport>(&p)) reports(rr->reports);
    if (const auto* n = std::get_if<wire::TransportLayerNack>(&p)) id = local_track(n->media_ssrc);
    if (const auto* pli = std::get_if<wire::PictureLossIndication>(&p)) id = local_track(pli->media_ssrc);
    if (const auto* cc = std::get_if<wire::TransportLayerCc>(&p)) id = local_track(cc->media_ssrc);
    if (!id.empty()) return id;
  }
  return {};
}

void Stack::Impl::drain_chain_reads() {
  while (auto p = chain->poll_read()) {
    if (media.size() >= kMaxMediaQueue) continue;
    if (const auto* rtp = p->rtp()) {
      auto it = receive_streams.find(rtp->header.ssrc);
      if (it == receive_streams.end()) continue;
      const auto& t = transceivers[it->second.transceiver];
      media.push_back(
          RtpMessage{t.receiver->track.track_id, std::move(std::get<wire::RtpPacket>(p->message))});
    } else if (const auto* rtcp = p->rtcp()) {
      if (rtcp->empty()) continue;
      auto id = track_id_of_rtcp(*rtcp);
      if (id.empty()) continue;
      media.push_back(RtcpMessage{std::move(id), std::move(std::get<interceptor::RtcpList>(p->message))});
    }
  }
}

std::optional<std::size_t> Stack::Impl::claim_stream(std::uint32_t ssrc, std::uint8_t payload_type) {
  if (auto it = receive_streams.find(ssrc); it != receive_streams.end()) return it->second.transceiver;
  if (receive_streams.size() >= settings.max_receive_streams) return std::nullopt;
  // An SSRC the description did not name: the receiving transceiver that
  // negotiated its payload type, one still without a stream first.
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    const auto& t = transceivers[i];
    if (!t.has_transport || !t.receiver || !has_recv(t.current_direction)) continue;
    bool has_pt = std::any_of(t.negotiated_codecs.begin(), t.negotiated_codecs.end(),
                              [&](const RTCRtpCodecParameters& c) { return c.payload_type == payload_type; });
    if (!has_pt) continue;
    bool has_stream = std::any_of(receive_streams.begin(), receive_streams.end(),
                                  [&](const auto& s) { return s.second.transceiver == i; });
    if (!pick || !has_stream) pick = i;
    if (!has_stream) break;
  }
  if (!pick) return std::nullopt;
  auto& t = transceivers[*pick];
  TrackCoding coding;
  coding.ssrc = ssrc;
  for (const auto& c : t.negotiated_codecs) {
    if (c.payload_type == payload_type) coding.codec = c.capability;
  }
  t.receiver->track.codings.push_back(std::move(coding));
  ReceiveStream stream;
  stream.transceiver = *pick;
  receive_streams[ssrc] = stream;
  attach_streams();
  return *pick;
}

void Stack::Impl::handle_srtp(Instant now, std::vector<std::uint8_t> payload,
                              const wire::TransportContext& ctx) {
  if (!srtp) return;  // keys not there yet: nothing can be authenticated
  const auto size = payload.size();
  if (wire::looks_like_rtcp(payload)) {
    auto r = srtp->unprotect_rtcp(payload);
    if (r == UnprotectResult::AuthFailed || r == UnprotectResult::Malformed) ++srtp_auth_failures;
    if (r == UnprotectResult::Replayed) ++srtp_replay_drops;
    if (r != UnprotectResult::Ok) return;
    auto list = wire::parse_rtcp(payload);
    if (!list) return;
    ++packets_received;
    bytes_received += size;
    interceptor::InterceptorPacket p{
        {interceptor::PacketAttribute{2, std::nullopt, nullptr}}, std::move(*list), now, ctx};
    (void)chain->handle_read(std::move(p));
  } else {
    auto r = srtp->unprotect_rtp(payload);
    if (r == UnprotectResult::AuthFailed || r == UnprotectResult::Malformed) ++srtp_auth_failures;
    if (r == UnprotectResult::Replayed) ++srtp_replay_drops;
    if (r != UnprotectResult::Ok) return;
    auto packet = wire::parse_rtp(payload);
    if (!packet) return;
    auto index = claim_stream(packet->header.ssrc, packet->header.payload_type);
    if (!index) {
      ++unknown_ssrc_drops;
      if (!last_unknown_ssrc_log || now - *last_unknown_ssrc_log >= std::chrono::seconds(1)) {
        last_unknown_ssrc_log = now;
        ZLOG_DEBUG(kTarget, "RTP from an unknown SSRC dropped", log::field("ssrc", packet->header.ssrc),
                   log::field("dropped", unknown_ssrc_drops));
      }
      return;
    }
    ++packets_received;
    bytes_received += size;
    auto& stream = receive_streams[packet->header.ssrc];
    ++stream.packets;
    stream.bytes += size;
    stream.last_packet = now;
    auto& t = transceivers[*index];
    auto note = [&](std::vector<RTCRtpContributingSource>& list, std::uint32_t source) {
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.source == source; });
      if (it == list.end()) {
        if (list.size() >= 16) return;
        list.push_back({});
        it = list.end() - 1;
      }
      it->timestamp = now;
      it->source = source;
      it->rtp_timestamp = packet->header.timestamp;
    };
    note(t.receiver->synchronization_sources, packet->header.ssrc);
    for (auto csrc : packet->header.csrc) note(t.receiver->contributing_sources, csrc);
    if (!stream.opened) {
      stream.opened = true;
      t.receiver->open = true;
      RTCTrackEventInit init;
      init.receiver_id = RTCRtpReceiverId{*index};
      init.track_id = t.receiver->track.track_id;
      if (!t.receiver->track.stream_id.empty()) init.stream_ids.push_back(t.receiver->track.stream_id);
      init.ssrc = packet->header.ssrc;
      emit(StackEventKind::Track, StackTrackEvent{TrackEventKind::Open, init.track_id, init});
    }
    (void)chain->handle_read(interceptor::InterceptorPacket{{}, std::move(*packet), now, ctx});
  }
  drain_chain_reads();
  drain_chain_writes();
}

// --- the interface -----------------------------------------------------------

Result<void> Stack::add_local_candidate(const protocol::RTCIceCandidateInit& init) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  if (init.candidate.empty()) {
    s.end_of_candidates = true;
    s.set_gathering(RTCIceGatheringState::Complete);
    return {};
  }
  auto c = ice::Candidate::unmarshal(strip_candidate_prefix(init.candidate));
  if (!c) return std::unexpected(c.error());
  for (const auto& held : s.agent->local_candidates()) {
    if (held.equal(*c)) return {};
  }
  if (!s.agent->add_local_candidate(*c)) return {};
  s.emit(StackEventKind::IceCandidate, s.local_candidate_event(s.agent->local_candidates().back()));
  s.pump_agent(s.clock);
  return {};
}

Result<void> Stack::add_remote_candidate(const protocol::RTCIceCandidateInit& init) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  if (!s.remote) return fail("remote description is not set");
  if (init.candidate.empty()) return {};  // end of the peer's candidates
  if (init.username_fragment && !init.username_fragment->empty() && s.remote->ice &&
      *init.username_fragment != s.remote->ice->ufrag) {
    ZLOG_DEBUG(kTarget, "remote candidate of another ICE generation ignored",
               log::field("ufrag", *init.username_fragment));
    return {};
  }
  auto c = ice::Candidate::unmarshal(strip_candidate_prefix(init.candidate));
  if (!c) {
    ZLOG_DEBUG(kTarget, "remote candidate not understood; ignored", log::field("error", c.error().display()));
    return {};
  }
  s.agent->add_remote_candidate(std::move(*c));
  s.pump_agent(s.clock);
  return {};
}

Result<void> Stack::write_rtp(RTCRtpSenderId sender, Instant now, wire::RtpPacket packet) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_sender(sender)) return fail("RTPSender not existed");
  if (!s.media_ready()) return fail("DTLS transport is not connected");
  auto& st = *s.transceivers[sender.index].sender;
  ++st.packets_sent;
  st.bytes_sent += packet.marshal_size();
  auto ctx = s.peer_ctx.value_or(wire::TransportContext{});
  if (auto r = s.chain->handle_write(interceptor::InterceptorPacket{{}, std::move(packet), s.clock, ctx}); !r)
    return r;
  s.drain_chain_writes();
  return {};
}

Result<void> Stack::write_rtcp(RTCRtpSenderId sender, Instant now, interceptor::RtcpList packets) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_sender(sender)) return fail("RTPSender not existed");
  if (!s.media_ready()) return fail("DTLS transport is not connected");
  auto ctx = s.peer_ctx.value_or(wire::TransportContext{});
  if (auto r = s.chain->handle_write(interceptor::InterceptorPacket{{}, std::move(packets), s.clock, ctx});
      !r)
    return r;
  s.drain_chain_writes();
  return {};
}

Result<void> Stack::write_receiver_rtcp(RTCRtpReceiverId receiver, Instant now,
                                        interceptor::RtcpList packets) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_receiver(receiver)) return fail("RTPReceiver not existed");
  if (!s.media_ready()) return fail("DTLS transport is not connected");
  auto ctx = s.peer_ctx.value_or(wire::TransportContext{});
  if (auto r = s.chain->handle_write(interceptor::InterceptorPacket{{}, std::move(packets), s.clock, ctx});
      !r)
    return r;
  s.drain_chain_writes();
  return {};
}

Result<void> Stack::handle_read(StackDatagram datagram) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(datagram.now);
  datagram.now = s.clock;
  if (datagram.payload.empty()) return {};
  const auto first = datagram.payload[0];
  if (first < 4) {  // STUN
    auto r = s.agent->handle_read(datagram);
    s.pump_agent(s.clock);
    return r;
  }
  // Beyond STUN, only what comes from an address ICE knows as the peer's.
  if (!s.from_remote_candidate(datagram.transport)) return {};
  if (first >= 20 && first <= 63) {  // DTLS
    return s.pump_dtls(s.dtls->handle_datagram(datagram.payload));
  }
  if (first >= 128 && first <= 191) {  // RTP and RTCP
    s.handle_srtp(s.clock, std::move(datagram.payload), datagram.transport);
    return {};
  }
  return {};  // ZRTP, TURN channels and the rest: not ours
}

std::optional<StackDatagram> Stack::poll_write() {
  auto& q = impl_->outgoing;
  if (q.empty()) return std::nullopt;
  auto d = std::move(q.front());
  q.pop_front();
  return d;
}

std::optional<StackEvent> Stack::poll_event() {
  auto& q = impl_->events;
  if (q.empty()) return std::nullopt;
  auto e = std::move(q.front());
  q.pop_front();
  return e;
}

std::optional<MediaMessage> Stack::poll_media() {
  auto& q = impl_->media;
  if (q.empty()) return std::nullopt;
  auto m = std::move(q.front());
  q.pop_front();
  return m;
}

std::optional<Instant> Stack::poll_timeout() const {
  const auto& s = *impl_;
  if (s.closed) return std::nullopt;
  std::optional<Instant> t = s.agent->poll_timeout();
  auto earliest = [&](std::optional<Instant> o) {
    if (o && (!t || *o < *t)) t = o;
  };
  earliest(s.chain->poll_timeout());
  earliest(s.dtls->next_timeout(s.clock));
  earliest(s.data_channels->poll_timeout());
  return t;
}

Result<void> Stack::handle_timeout(Instant now) {
  auto& s = *impl_;
  if (s.closed) return {};
  s.advance_clock(now);
  if (auto r = s.agent->handle_timeout(s.clock); !r) return r;
  s.pump_agent(s.clock);
  (void)s.pump_dtls(s.dtls->handle_timeout());
  (void)s.chain->handle_timeout(s.clock);
  s.drain_chain_writes();  // dropped there until SRTP is keyed
  if (auto t = s.data_channels->poll_timeout(); t && *t <= s.clock) s.data_channels->handle_timeout(s.clock);
  s.pump_sctp();
  return {};
}

}  // namespace zelko::stack

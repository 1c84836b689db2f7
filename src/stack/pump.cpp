// The datagram pump: first-byte demultiplexing, the ICE agent and its
// candidates, DTLS, timers and the output queues.
#include <algorithm>

#include "base/log.hpp"
#include "stack/stack_impl.hpp"

namespace zelko::stack {

namespace {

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

// --- the interface -----------------------------------------------------------

Result<void> Stack::add_local_candidate(const RTCIceCandidateInit& init) {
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

Result<void> Stack::add_remote_candidate(const RTCIceCandidateInit& init) {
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

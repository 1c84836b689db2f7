// The transport under the stack: the agent's pair, DTLS and its SRTP keys, and
// the datagrams that leave.
#include "stack/secure_transport.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "stack/log_target.hpp"
#include "wire/rtcp_packet.hpp"

namespace zelko::stack {

namespace {

ice::IceAgentConfig agent_config(const StackSettings& s) {
  ice::IceAgentConfig c;
  c.mdns_mode = s.mdns_mode;
  c.network_types = s.network_types;
  c.check_interval = s.ice_check_interval.value_or(Duration::zero());
  c.keepalive_interval = s.ice_keepalive_interval;
  c.disconnected_timeout = s.ice_disconnected_timeout;
  c.failed_timeout = s.ice_failed_timeout;
  c.host_acceptance_wait = s.host_acceptance_wait;
  c.server_reflexive_acceptance_wait = s.server_reflexive_acceptance_wait;
  c.peer_reflexive_acceptance_wait = s.peer_reflexive_acceptance_wait;
  c.relay_acceptance_wait = s.relay_acceptance_wait;
  c.max_binding_requests = s.ice_max_binding_requests;
  return c;
}

}  // namespace

// Builds the parts in the order they depend on each other: the DTLS endpoint is made from the
// certificate, so the certificate comes first. If a step fails, its error is returned and what was
// built so far goes with t. SRTP is absent here, as its keys exist only after the handshake.
Result<std::unique_ptr<SecureTransport>> SecureTransport::create(
    Instant now, const StackSettings& settings, std::shared_ptr<const wire::crypto::Provider> crypto) {
  std::unique_ptr<SecureTransport> t(new SecureTransport());
  auto agent = ice::IceAgent::create(now, agent_config(settings), std::move(crypto));
  if (!agent) return std::unexpected(agent.error());
  t->agent_ = std::move(*agent);
  auto cert = Certificate::generate();
  if (!cert) return std::unexpected(cert.error());
  t->certificate_ = std::move(*cert);
  DtlsSettings dtls_settings;
  // Both DTLS values are copied only when set; otherwise the defaults of DtlsSettings stay.
  if (settings.dtls_mtu) dtls_settings.mtu = settings.dtls_mtu;
  if (settings.dtls_retransmit_timeout) dtls_settings.initial_retransmit = *settings.dtls_retransmit_timeout;
  auto dtls = DtlsEndpoint::create(t->certificate_, dtls_settings);
  if (!dtls) return std::unexpected(dtls.error());
  t->dtls_ = std::move(*dtls);
  // Kept for settle_dtls, which makes the SRTP context long after the settings are out of reach.
  t->srtp_replay_window_ = settings.srtp_replay_window;
  return t;
}

// To be called after the agent has been driven: it empties the agent's queue and then looks at the
// pair again, since the same step may have selected, changed or lost it.
void SecureTransport::take_agent_output() {
  while (auto d = agent_->poll_outgoing()) outgoing_.push_back(std::move(*d));
  refresh_peer_context();
}

void SecureTransport::refresh_peer_context() {
  // Cleared first, so that a lost pair leaves no address behind and send drops instead of using
  // the old one.
  peer_ctx_.reset();
  auto selected = agent_->selected_candidates();
  if (!selected) return;
  const auto& [local, remote_candidate] = *selected;
  wire::TransportContext ctx;
  ctx.peer_addr = remote_candidate.resolved_addr();
  ctx.local_addr = local.resolved_addr();
  // Reflexive candidates send from their base, as the agent's own checks do.
  if ((local.candidate_type() == ice::CandidateType::ServerReflexive ||
       local.candidate_type() == ice::CandidateType::PeerReflexive) &&
      local.related_address()) {
    // When the related address does not parse, the candidate's own resolved address stays in
    // place.
    if (auto ip = wire::IpAddr::parse(local.related_address()->address))
      ctx.local_addr = wire::SocketAddr{*ip, local.related_address()->port};
  }
  ctx.transport_protocol =
      ice::is_tcp(local.network_type()) ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp;
  peer_ctx_ = ctx;
}

bool SecureTransport::from_remote_candidate(const wire::TransportContext& ctx) const {
  // Only the peer's address is compared; the local address and the protocol in ctx play no part.
  const auto& remote_candidates = agent_->remote_candidates();
  return std::any_of(remote_candidates.begin(), remote_candidates.end(),
                     [&](const ice::Candidate& c) { return c.resolved_addr() == ctx.peer_addr; });
}

void SecureTransport::send(Instant now, std::vector<std::uint8_t> payload) {
  if (!peer_ctx_) return;  // no selected pair (yet, or any more): nothing can leave
  // The context is copied into the datagram, so a later change of pair does not redirect what is
  // already queued.
  outgoing_.push_back(wire::StampedDatagram{now, *peer_ctx_, std::move(payload)});
}

std::optional<wire::StampedDatagram> SecureTransport::poll_write() { return outgoing_.pop_front(); }

// step is the outcome of the DTLS call the caller has just made. The datagrams are flushed before
// it is looked at, so whatever DTLS queued before failing still goes out. The step comes back
// unchanged unless keying fails.
Result<void> SecureTransport::settle_dtls(Instant now, Result<void> step) {
  while (auto d = dtls_->poll_datagram()) send(now, std::move(*d));
  if (!step) {
    ZLOG_WARN(kTarget, "DTLS failed", log::field("error", step.error().display()));
  } else if (dtls_->state() == RTCDtlsTransportState::Connected && !srtp_) {
    auto keys = dtls_->srtp_keys();
    auto context = keys ? SrtpContext::create(*keys, srtp_replay_window_)
                        : Result<std::unique_ptr<SrtpContext>>(fail("no SRTP keys"));
    // srtp_ stays null on a failure, so media is still dropped and the next call with DTLS
    // connected tries to key again. Once it is set, the condition above keeps later calls from
    // replacing it and losing its replay state.
    if (!context) {
      ZLOG_WARN(kTarget, "SRTP could not be keyed", log::field("error", context.error().display()));
      step = std::unexpected(context.error());
    } else {
      srtp_ = std::move(*context);
      ZLOG_DEBUG(kTarget, "DTLS connected", log::field("profile", display_text(srtp_->profile())));
    }
  }
  return step;
}

void SecureTransport::send_media(Instant now, const interceptor::InterceptorPacket& p) {
  if (!srtp_) return;
  std::vector<std::uint8_t> buf;
  if (const auto* rtp = p.rtp()) {
    // Protecting first widens the buffer by the full trailer, so reserving it here avoids a second
    // allocation: a packet of 1200 bytes reserves 1344.
    buf.reserve(rtp->marshal_size() + SrtpContext::kRtpTrailer);
    if (!wire::marshal_rtp(*rtp, buf) || !srtp_->protect_rtp(buf)) return;
  } else if (const auto* rtcp = p.rtcp()) {
    // An empty list of reports would make an empty datagram, so it ends here uncounted.
    if (rtcp->empty()) return;
    auto bytes = wire::marshal_rtcp(*rtcp);
    if (!bytes) return;
    buf = std::move(*bytes);
    if (!srtp_->protect_rtcp(buf)) return;
  }
  ++packets_sent_;
  // Taken after protection and before the move: the count includes the authentication tag and, for
  // RTCP, the index.
  bytes_sent_ += buf.size();
  send(now, std::move(buf));
}

namespace {

// Sorts one result into the counters that RTP and RTCP share, and is true only for Ok. A malformed
// packet counts as an authentication failure, not on its own.
bool counted(UnprotectResult r, std::uint64_t& auth_failures, std::uint64_t& replay_drops) {
  if (r == UnprotectResult::AuthFailed || r == UnprotectResult::Malformed) ++auth_failures;
  if (r == UnprotectResult::Replayed) ++replay_drops;
  return r == UnprotectResult::Ok;
}

}  // namespace

std::optional<wire::SharedBytes> SecureTransport::unprotect_rtp(std::span<const std::uint8_t> payload) {
  if (!srtp_) return std::nullopt;
  // Decryption works in place and payload is read-only, hence the separate buffer. Its size is
  // read after unprotecting has cut off the tag, so the returned bytes end with the plain packet.
  const auto& buffer = rtp_buffers_.take(payload);
  if (!counted(srtp_->unprotect_rtp(*buffer), srtp_auth_failures_, srtp_replay_drops_)) return std::nullopt;
  return wire::SharedBytes(buffer, 0, buffer->size());
}

std::optional<std::span<const std::uint8_t>> SecureTransport::unprotect_rtcp(
    std::span<const std::uint8_t> payload) {
  if (!srtp_) return std::nullopt;
  // One buffer serves all RTCP. Assigning overwrites it and may move its memory, which is why an
  // earlier span ends here.
  rtcp_buffer_.assign(payload.begin(), payload.end());
  if (!counted(srtp_->unprotect_rtcp(rtcp_buffer_), srtp_auth_failures_, srtp_replay_drops_))
    return std::nullopt;
  return std::span<const std::uint8_t>(rtcp_buffer_);
}

// The unprotect calls do not count what arrives, so the caller reports each datagram here.
void SecureTransport::count_received(std::size_t bytes) {
  ++packets_received_;
  bytes_received_ += bytes;
}

std::optional<Instant> SecureTransport::poll_timeout(Instant now) const {
  std::optional<Instant> t = agent_->poll_timeout();
  // The earlier of the two deadlines wins: with the agent due in 50 ms and DTLS in 20 ms the
  // result is 20 ms. It is empty when neither waits for anything.
  if (auto d = dtls_->next_timeout(now); d && (!t || *d < *t)) t = d;
  return t;
}

void SecureTransport::close(Instant now) {
  // Closing DTLS queues its last datagrams inside the endpoint, so they are drained through send
  // while peer_ctx_ is still set. They then wait in outgoing_ for poll_write, even though the
  // agent is closed.
  dtls_->close();
  while (auto d = dtls_->poll_datagram()) send(now, std::move(*d));
  (void)agent_->close();
}

void SecureTransport::fill_stats(TransportStats& t) const {
  // Before SRTP is keyed the caller's profile text is left as it was.
  if (srtp_) t.srtp_profile = std::string(display_text(srtp_->profile()));
  t.packets_sent = packets_sent_;
  t.packets_received = packets_received_;
  t.bytes_sent = bytes_sent_;
  t.bytes_received = bytes_received_;
  t.srtp_auth_failures = srtp_auth_failures_;
  t.srtp_replay_drops = srtp_replay_drops_;
}

void SecureTransport::add_certificate_stats(Instant now, StatsReport& report) const {
  CertificateStats local;
  local.timestamp = now;
  local.id = "RTCCertificate_local";
  local.fingerprint = certificate_->sha256_fingerprint();
  local.fingerprint_algorithm = "sha-256";
  report.add("RTCCertificate_local", std::move(local));
  // The peer's entry appears only once it has presented a certificate, and covers just the first
  // one. If its fingerprint cannot be computed, the entry is still added with an empty one.
  if (!dtls_->remote_certificates().empty()) {
    CertificateStats remote;
    remote.timestamp = now;
    remote.id = "RTCCertificate_remote";
    remote.fingerprint = fingerprint_of("sha-256", dtls_->remote_certificates().front()).value_or("");
    remote.fingerprint_algorithm = "sha-256";
    remote.remote = true;
    report.add("RTCCertificate_remote", std::move(remote));
  }
}

}  // namespace zelko::stack

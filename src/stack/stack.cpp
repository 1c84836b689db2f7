#include "stack/stack.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "interceptor/registry.hpp"
#include "stack/stack_impl.hpp"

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

// --- Impl helpers -----------------------------------------------------------

void Stack::Impl::emit(StackEventKind kind, StackEvent::Payload payload) {
  events.push_back(StackEvent{kind, std::move(payload)});
}

void Stack::Impl::update_states() {
  // The ICE state follows the agent's events (pump_agent); this derives the
  // connection's state from it and DTLS.
  const auto dtls_state = dtls ? dtls->state() : RTCDtlsTransportState::New;
  RTCPeerConnectionState next;
  if (closed) {
    next = RTCPeerConnectionState::Closed;
  } else if (ice_state == RTCIceConnectionState::Failed || dtls_state == RTCDtlsTransportState::Failed) {
    next = RTCPeerConnectionState::Failed;
  } else if (ice_state == RTCIceConnectionState::Disconnected) {
    next = RTCPeerConnectionState::Disconnected;
  } else if ((ice_state == RTCIceConnectionState::Connected ||
              ice_state == RTCIceConnectionState::Completed) &&
             (dtls_state == RTCDtlsTransportState::Connected ||
              dtls_state == RTCDtlsTransportState::Closed)) {
    // A transport the peer closed (close_notify) counts as settled, as in the W3C rules.
    next = RTCPeerConnectionState::Connected;
  } else if (ice_state == RTCIceConnectionState::New &&
             (dtls_state == RTCDtlsTransportState::New || dtls_state == RTCDtlsTransportState::Closed)) {
    next = RTCPeerConnectionState::New;
  } else {
    next = RTCPeerConnectionState::Connecting;
  }
  if (next != pc_state) {
    pc_state = next;
    if (!closed) emit(StackEventKind::PeerConnectionStateChange, next);
  }
}

void Stack::Impl::request_negotiation() {
  if (closed) return;
  if (signaling == RTCSignalingState::Stable) {
    emit(StackEventKind::NegotiationNeeded, std::monostate{});
    negotiation_needed = false;
  } else {
    negotiation_needed = true;
  }
}

Result<std::string> Stack::Impl::random_text(std::size_t n) const {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::uint8_t> bytes(n);
  if (auto r = crypto->fill_random(bytes); !r) return std::unexpected(r.error());
  std::string out(n, 'a');
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % kAlphabet.size()];
  return out;
}

Result<void> Stack::Impl::check_open() const {
  if (closed) return fail(std::string(kConnectionClosed));
  return {};
}

Result<std::size_t> Stack::Impl::add_transceiver(MediaKind kind, RTCRtpTransceiverDirection direction,
                                                 std::optional<TrackDescription> track,
                                                 std::vector<std::string> streams, bool from_remote) {
  if (kind != MediaKind::Audio && kind != MediaKind::Video)
    return fail("transceiver of an unknown media kind");
  if (direction == RTCRtpTransceiverDirection::Unspecified) direction = RTCRtpTransceiverDirection::Sendrecv;
  TransceiverState t;
  t.kind = kind;
  t.direction = direction;
  SenderState sender;
  if (track) {
    auto ssrcs = track->ssrcs();
    if (!ssrcs.empty()) sender.ssrc = ssrcs.front();
    if (streams.empty() && !track->stream_id.empty()) streams.push_back(track->stream_id);
  }
  while (sender.ssrc == 0 || local_streams.contains(sender.ssrc)) {
    std::array<std::uint8_t, 4> b{};
    if (auto r = crypto->fill_random(b); !r) return std::unexpected(r.error());
    sender.ssrc =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  }
  sender.track = std::move(track);
  sender.stream_ids = std::move(streams);
  t.sender = std::move(sender);
  auto remote_track_id = random_text(16);
  if (!remote_track_id) return std::unexpected(remote_track_id.error());
  ReceiverState receiver;
  receiver.track =
      TrackDescription::make("", *remote_track_id, fmt::format("remote {}", display_text(kind)), kind, {});
  t.receiver = std::move(receiver);
  transceivers.push_back(std::move(t));
  if (!from_remote) request_negotiation();
  return transceivers.size() - 1;
}

// --- construction and configuration ----------------------------------------

Result<std::unique_ptr<Stack>> Stack::create(Instant now, StackConfig config) {
  if (auto r = ensure_srtp_initialised(); !r) return std::unexpected(r.error());
  for (const auto& server : config.configuration.ice_servers) {
    if (auto r = server.parse_urls(); !r) return std::unexpected(r.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->clock = now;
  impl->configuration = std::move(config.configuration);
  if (impl->configuration.ice_transport_policy == RTCIceTransportPolicy::Unspecified)
    impl->configuration.ice_transport_policy = RTCIceTransportPolicy::All;
  impl->media_engine = std::move(config.media_engine);
  impl->settings = config.settings;
  impl->crypto = config.crypto ? config.crypto : wire::crypto::default_provider();

  auto agent = ice::IceAgent::create(now, agent_config(impl->settings), impl->crypto);
  if (!agent) return std::unexpected(agent.error());
  impl->agent = std::move(*agent);
  auto creds = impl->agent->local_credentials();
  impl->local_ice = {creds.ufrag, creds.pwd};

  impl->chain = std::make_unique<interceptor::InterceptorChain>(
      interceptor::InterceptorRegistry::build(std::move(config.interceptors)));

  auto cert = Certificate::generate();
  if (!cert) return std::unexpected(cert.error());
  impl->certificate = std::move(*cert);
  DtlsSettings dtls_settings;
  if (impl->settings.dtls_mtu) dtls_settings.mtu = impl->settings.dtls_mtu;
  if (impl->settings.dtls_retransmit_timeout)
    dtls_settings.initial_retransmit = *impl->settings.dtls_retransmit_timeout;
  auto dtls = DtlsEndpoint::create(impl->certificate, dtls_settings);
  if (!dtls) return std::unexpected(dtls.error());
  impl->dtls = std::move(*dtls);
  impl->data_channels = std::make_unique<DataChannelSet>();

  std::array<std::uint8_t, 8> id{};
  if (auto r = impl->crypto->fill_random(id); !r) return std::unexpected(r.error());
  for (auto b : id) impl->session_id = (impl->session_id << 8) | b;
  impl->session_id &= 0x3FFF'FFFF'FFFF'FFFFull;  // RFC 8866: fits a 63-bit signed integer
  auto cname = impl->random_text(16);
  if (!cname) return std::unexpected(cname.error());
  impl->cname = std::move(*cname);
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::Stack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stack::~Stack() = default;

const RTCConfiguration& Stack::get_configuration() const { return impl_->configuration; }

Result<void> Stack::set_configuration(RTCConfiguration configuration) {
  if (auto r = impl_->check_open(); !r) return r;
  for (const auto& server : configuration.ice_servers) {
    if (auto r = server.parse_urls(); !r) return std::unexpected(r.error());
  }
  if (configuration.ice_transport_policy == RTCIceTransportPolicy::Unspecified)
    configuration.ice_transport_policy = RTCIceTransportPolicy::All;
  impl_->configuration = std::move(configuration);
  return {};
}

const StackSettings& Stack::settings() const { return impl_->settings; }

std::string Stack::local_fingerprint() const { return "sha-256 " + impl_->certificate->sha256_fingerprint(); }

// --- descriptions ------------------------------------------------------------

std::optional<RTCSessionDescription> Stack::local_description() const {
  return impl_->pending_local ? pending_local_description() : current_local_description();
}
std::optional<RTCSessionDescription> Stack::current_local_description() const {
  if (!impl_->current_local) return std::nullopt;
  return RTCSessionDescription{impl_->current_local->sdp_type,
                               impl_->with_candidates(impl_->current_local->sdp)};
}
std::optional<RTCSessionDescription> Stack::pending_local_description() const {
  if (!impl_->pending_local) return std::nullopt;
  return RTCSessionDescription{impl_->pending_local->sdp_type,
                               impl_->with_candidates(impl_->pending_local->sdp)};
}
std::optional<RTCSessionDescription> Stack::remote_description() const {
  return impl_->pending_remote ? impl_->pending_remote : impl_->current_remote;
}
std::optional<RTCSessionDescription> Stack::current_remote_description() const {
  return impl_->current_remote;
}
std::optional<RTCSessionDescription> Stack::pending_remote_description() const {
  return impl_->pending_remote;
}

CanTrickle Stack::can_trickle_ice_candidates() const {
  if (!impl_->remote) return CanTrickle::None;
  return impl_->remote->trickle ? CanTrickle::True : CanTrickle::False;
}

void Stack::restart_ice() { impl_->ice_restart_requested = true; }

RTCSignalingState Stack::signaling_state() const { return impl_->signaling; }
RTCIceConnectionState Stack::ice_connection_state() const { return impl_->ice_state; }
RTCIceGatheringState Stack::ice_gathering_state() const { return impl_->gathering; }
RTCPeerConnectionState Stack::connection_state() const { return impl_->pc_state; }

// --- transceivers ------------------------------------------------------------

std::size_t Stack::transceiver_count() const { return impl_->transceivers.size(); }

const TransceiverState* Stack::transceiver(std::size_t index) const {
  return index < impl_->transceivers.size() ? &impl_->transceivers[index] : nullptr;
}

Result<RTCRtpSenderId> Stack::add_track(TrackDescription track) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  if (track.kind != MediaKind::Audio && track.kind != MediaKind::Video)
    return fail("track of an unknown media kind");
  for (const auto& t : impl_->transceivers) {
    if (t.sender && t.sender->track && t.sender->track->track_id == track.track_id && !t.stopped)
      return fail(fmt::format("track {} is already added", track.track_id));
  }
  // Reuse a transceiver of the kind that never sent, as a remote offer makes them.
  for (std::size_t i = 0; i < impl_->transceivers.size(); ++i) {
    auto& t = impl_->transceivers[i];
    if (t.kind != track.kind || t.stopped || !t.sender || t.sender->track || has_send(t.current_direction) ||
        t.sender->packets_sent > 0)
      continue;
    auto ssrcs = track.ssrcs();
    if (!ssrcs.empty() && !impl_->local_streams.contains(ssrcs.front())) t.sender->ssrc = ssrcs.front();
    if (t.sender->stream_ids.empty() && !track.stream_id.empty())
      t.sender->stream_ids.push_back(track.stream_id);
    t.sender->track = std::move(track);
    t.direction = make_direction(true, has_recv(t.direction));
    impl_->request_negotiation();
    return RTCRtpSenderId{i};
  }
  auto kind = track.kind;
  auto index = impl_->add_transceiver(kind, RTCRtpTransceiverDirection::Sendrecv, std::move(track), {});
  if (!index) return std::unexpected(index.error());
  return RTCRtpSenderId{*index};
}

Result<std::size_t> Stack::add_transceiver_from_track(TrackDescription track, RTCRtpTransceiverInit init) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  auto kind = track.kind;
  return impl_->add_transceiver(kind, init.direction, std::move(track), std::move(init.stream_ids));
}

Result<std::size_t> Stack::add_transceiver_from_kind(MediaKind kind, RTCRtpTransceiverInit init) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  std::optional<TrackDescription> track;
  if (has_send(init.direction)) {
    // A sending transceiver gets a track of its own, with our first codec of the kind.
    auto id = impl_->random_text(16);
    if (!id) return std::unexpected(id.error());
    std::vector<TrackCoding> codings;
    const auto& codecs = impl_->media_engine.codecs(kind);
    TrackCoding coding;
    if (!codecs.empty()) coding.codec = codecs.front().capability;
    codings.push_back(std::move(coding));
    std::string stream = init.stream_ids.empty() ? *id : init.stream_ids.front();
    track = TrackDescription::make(stream, *id, std::string(display_text(kind)), kind, std::move(codings));
  }
  const bool sends = track.has_value();
  auto index = impl_->add_transceiver(kind, init.direction, std::move(track), std::move(init.stream_ids));
  if (index && sends) {
    auto& t = impl_->transceivers[*index];
    t.sender->track->codings.front().ssrc = t.sender->ssrc;
  }
  return index;
}

Result<void> Stack::remove_track(RTCRtpSenderId sender) {
  if (auto r = impl_->check_open(); !r) return r;
  if (sender.index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[sender.index];
  if (!t.sender || !t.sender->track) return {};
  t.sender->track.reset();
  auto d = make_direction(false, has_recv(t.direction));
  if (d != t.direction) t.direction = d;
  impl_->request_negotiation();
  return {};
}

Result<void> Stack::set_direction(std::size_t index, RTCRtpTransceiverDirection direction) {
  if (auto r = impl_->check_open(); !r) return r;
  if (index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  if (direction == RTCRtpTransceiverDirection::Unspecified) return fail("transceiver direction unspecified");
  auto& t = impl_->transceivers[index];
  if (t.stopped) return fail("transceiver is stopped");
  if (t.direction == direction) return {};
  ZLOG_TRACE(kTarget, fmt::format("transceiver {} direction {} -> {}", index, display_text(t.direction),
                                  display_text(direction)));
  t.direction = direction;
  impl_->request_negotiation();
  return {};
}

Result<void> Stack::stop_transceiver(std::size_t index) {
  if (auto r = impl_->check_open(); !r) return r;
  if (index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[index];
  if (t.stopped) return {};
  t.stopped = true;
  t.direction = RTCRtpTransceiverDirection::Inactive;
  t.current_direction = RTCRtpTransceiverDirection::Inactive;
  if (t.receiver && t.receiver->open) {
    t.receiver->open = false;
    impl_->emit(StackEventKind::Track,
                StackTrackEvent{TrackEventKind::Ended, t.receiver->track.track_id, {}});
  }
  impl_->request_negotiation();
  return {};
}

Result<void> Stack::set_codec_preferences(std::size_t index, std::vector<RTCRtpCodecParameters> codecs) {
  if (auto r = impl_->check_open(); !r) return r;
  if (index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[index];
  const auto& known = impl_->media_engine.codecs(t.kind);
  for (const auto& c : codecs) {
    bool ok = std::any_of(known.begin(), known.end(), [&](const RTCRtpCodecParameters& k) {
      return match_codec(c.capability, k.capability) != CodecMatch::None;
    });
    if (!ok) return fail(std::string(kUnsupportedCodec));
  }
  t.codec_preferences = std::move(codecs);
  return {};
}

bool Stack::has_sender(RTCRtpSenderId sender) const {
  if (sender.index >= impl_->transceivers.size()) return false;
  const auto& t = impl_->transceivers[sender.index];
  return has_send(t.direction) && t.sender.has_value();
}

bool Stack::has_receiver(RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size()) return false;
  const auto& t = impl_->transceivers[receiver.index];
  return has_recv(t.direction) && t.receiver.has_value();
}

std::optional<RTCRtpCapabilities> Stack::get_capabilities(MediaKind kind) const {
  if (kind == MediaKind::Unspecified) return std::nullopt;
  return impl_->media_engine.capabilities(kind);
}

Result<RTCRtpSendParameters> Stack::get_send_parameters(RTCRtpSenderId sender) const {
  if (sender.index >= impl_->transceivers.size() || !impl_->transceivers[sender.index].sender)
    return fail(std::string(kTransceiverNotExisted));
  const auto& t = impl_->transceivers[sender.index];
  RTCRtpSendParameters p;
  if (!t.negotiated_codecs.empty()) {
    p.rtp_parameters.codecs = t.negotiated_codecs;
    p.rtp_parameters.header_extensions = t.negotiated_extensions;
  } else {
    p.rtp_parameters.codecs = impl_->media_engine.codecs(t.kind);
    p.rtp_parameters.header_extensions = impl_->media_engine.header_extensions(t.kind);
  }
  p.transaction_id = fmt::format("{}", t.sender->ssrc);
  RTCRtpEncodingParameters e;
  e.coding.ssrc = t.sender->ssrc;
  if (!p.rtp_parameters.codecs.empty()) e.coding.payload_type = p.rtp_parameters.codecs.front().payload_type;
  if (t.sender->track && !t.sender->track->codings.empty())
    e.coding.rid = t.sender->track->codings.front().rid;
  p.encodings.push_back(std::move(e));
  return p;
}

Result<void> Stack::set_send_parameters(RTCRtpSenderId sender, RTCRtpSendParameters parameters) {
  if (auto r = impl_->check_open(); !r) return r;
  auto current = get_send_parameters(sender);
  if (!current) return std::unexpected(current.error());
  if (parameters.transaction_id != current->transaction_id) return fail("send parameters are stale");
  if (parameters.rtp_parameters.codecs != current->rtp_parameters.codecs)
    return fail("send parameters may not change the codecs");
  if (parameters.encodings.size() != current->encodings.size())
    return fail("send parameters may not change the number of encodings");
  return {};
}

Result<void> Stack::replace_track(RTCRtpSenderId sender, std::optional<TrackDescription> track) {
  if (auto r = impl_->check_open(); !r) return r;
  if (sender.index >= impl_->transceivers.size() || !impl_->transceivers[sender.index].sender)
    return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[sender.index];
  if (track && track->kind != t.kind) return fail(std::string(kNotSameKind));
  t.sender->track = std::move(track);
  return {};
}

Result<void> Stack::set_streams(RTCRtpSenderId sender, std::vector<std::string> stream_ids) {
  if (auto r = impl_->check_open(); !r) return r;
  if (sender.index >= impl_->transceivers.size() || !impl_->transceivers[sender.index].sender)
    return fail(std::string(kTransceiverNotExisted));
  impl_->transceivers[sender.index].sender->stream_ids = std::move(stream_ids);
  impl_->request_negotiation();
  return {};
}

Result<RTCRtpReceiveParameters> Stack::get_receive_parameters(RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size() || !impl_->transceivers[receiver.index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  const auto& t = impl_->transceivers[receiver.index];
  RTCRtpReceiveParameters p;
  p.rtp_parameters.codecs = t.negotiated_codecs;
  p.rtp_parameters.header_extensions = t.negotiated_extensions;
  for (const auto& c : t.receiver->track.codings) {
    RTCRtpCodingParameters e;
    e.rid = c.rid;
    e.ssrc = c.ssrc.value_or(0);
    e.rtx_ssrc = c.rtx_ssrc;
    if (!t.negotiated_codecs.empty()) e.payload_type = t.negotiated_codecs.front().payload_type;
    p.encodings.push_back(std::move(e));
  }
  return p;
}

Result<std::vector<RTCRtpContributingSource>> Stack::get_contributing_sources(
    RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size() || !impl_->transceivers[receiver.index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  return impl_->transceivers[receiver.index].receiver->contributing_sources;
}

Result<std::vector<RTCRtpSynchronizationSource>> Stack::get_synchronization_sources(
    RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size() || !impl_->transceivers[receiver.index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  return impl_->transceivers[receiver.index].receiver->synchronization_sources;
}

// --- transports --------------------------------------------------------------

IceTransportView Stack::ice_transport() const {
  IceTransportView v;
  const auto& a = *impl_->agent;
  v.role = a.is_controlling() ? RTCIceRole::Controlling : RTCIceRole::Controlled;
  v.state = impl_->ice_state;
  v.gathering_state = impl_->gathering;
  v.local_candidates = a.local_candidates();
  v.remote_candidates = a.remote_candidates();
  v.selected_pair = a.selected_candidates();
  v.local_parameters = impl_->local_ice;
  if (const auto& r = a.remote_credentials(); r && !(r->ufrag.empty() && r->pwd.empty()))
    v.remote_parameters = IceCredentials{r->ufrag, r->pwd};
  return v;
}

DtlsTransportView Stack::dtls_transport() const {
  DtlsTransportView v;
  v.state = impl_->closed ? RTCDtlsTransportState::Closed : impl_->dtls->state();
  v.remote_certificates = impl_->dtls->remote_certificates();
  return v;
}

Instant Stack::now() const { return impl_->clock; }

// --- closing -----------------------------------------------------------------

Result<void> Stack::close() {
  auto& s = *impl_;
  if (s.closed) return {};
  // The association ends first: its ABORT still rides on DTLS.
  s.data_channels->close();
  while (auto p = s.data_channels->poll_dtls_data()) {
    if (s.dtls->state() == RTCDtlsTransportState::Connected) (void)s.dtls->write_application(*p);
  }
  s.dtls->close();
  while (auto d = s.dtls->poll_datagram()) s.send_to_peer(std::move(*d));
  s.closed = true;
  (void)s.agent->close();
  (void)s.chain->close();
  s.signaling = RTCSignalingState::Closed;
  s.ice_state = RTCIceConnectionState::Closed;
  s.pc_state = RTCPeerConnectionState::Closed;
  for (auto& t : s.transceivers) {
    t.stopped = true;
    t.current_direction = RTCRtpTransceiverDirection::Inactive;
  }
  s.events.clear();
  s.media.clear();
  s.data_messages.clear();
  return {};
}

bool Stack::is_closed() const { return impl_->closed; }

}  // namespace zelko::stack

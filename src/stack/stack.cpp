// Construction, configuration, descriptions and states as read, the transport
// views and closing.
#include "stack/stack.hpp"

#include <fmt/format.h>

#include <array>

#include "interceptor/registry.hpp"
#include "stack/stack_impl.hpp"

namespace zelko::stack {

// --- Impl helpers -----------------------------------------------------------

void Stack::Impl::emit(StackEventKind kind, StackEvent::Payload payload) {
  events.push_back(StackEvent{kind, std::move(payload)});
}

// To be called after ice_state, DTLS or closed has changed; nothing here watches them.
void Stack::Impl::update_states() {
  // The ICE state follows the agent's events (pump_agent); this derives the
  // connection's state from it and DTLS.
  const auto dtls_state = transport->dtls().state();
  // The order of the tests is their priority. DTLS failed while ICE is only disconnected gives
  // Failed. ICE connected while DTLS is still shaking hands matches none of the tests and ends as
  // Connecting, and so does ICE still new once DTLS has started.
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
  // An event goes out only on a real change, so calling this repeatedly is harmless. Once closed,
  // the state is still updated but no event is queued.
  if (next != pc_state) {
    pc_state = next;
    if (!closed) emit(StackEventKind::PeerConnectionStateChange, next);
  }
}

// Does nothing once the stack is closed, so callers need not check first.
void Stack::Impl::request_negotiation() {
  if (closed) return;
  auto p = parts();
  negotiation->request(p);
}

Result<void> Stack::Impl::check_open() const {
  if (closed) return fail(std::string(kConnectionClosed));
  return {};
}

Result<std::size_t> Stack::Impl::add_transceiver(MediaKind kind, RTCRtpTransceiverDirection direction,
                                                 std::optional<TrackDescription> track,
                                                 std::vector<std::string> streams) {
  auto index = media->add_transceiver(kind, direction, std::move(track), std::move(streams));
  // Negotiation is asked for only when the transceiver was really added; an error goes back to the
  // caller with nothing requested.
  if (index) request_negotiation();
  return index;
}

// --- construction and configuration ----------------------------------------

Result<std::unique_ptr<Stack>> Stack::create(Instant now, StackConfig config) {
  // libsrtp2 starts when the first SRTP context is made, after the handshake: its start-up
  // takes about a hundred milliseconds that the connection's set-up need not wait for.
  for (const auto& server : config.configuration.ice_servers) {
    // The parsed URLs are thrown away: this only rejects a bad server before an agent or
    // certificate is made.
    if (auto r = server.parse_urls(); !r) return std::unexpected(r.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->clock = now;
  impl->configuration = std::move(config.configuration);
  // The default is written into the stored configuration, so get_configuration reports the policy
  // in force and not Unspecified. set_configuration does the same.
  if (impl->configuration.ice_transport_policy == RTCIceTransportPolicy::Unspecified)
    impl->configuration.ice_transport_policy = RTCIceTransportPolicy::All;
  impl->settings = config.settings;
  impl->crypto = config.crypto ? config.crypto : wire::crypto::default_provider();

  // Needs the settings and the crypto provider already stored in impl. Any failure from here on
  // returns the error and destroys impl with all it holds.
  auto transport = SecureTransport::create(now, impl->settings, impl->crypto);
  if (!transport) return std::unexpected(transport.error());
  impl->transport = std::move(*transport);

  impl->media = std::make_unique<MediaStreams>(
      std::move(config.media_engine),
      std::make_unique<interceptor::InterceptorChain>(
          interceptor::InterceptorRegistry::build(std::move(config.interceptors))),
      impl->settings.max_receive_streams, impl->crypto);

  std::array<std::uint8_t, 8> id{};
  if (auto r = impl->crypto->fill_random(id); !r) return std::unexpected(r.error());
  std::uint64_t session_id = 0;
  // Folds the eight bytes with the first one highest: six zeros followed by 1 and 2 give 258.
  for (auto b : id) session_id = (session_id << 8) | b;
  // The mask clears the top two bits, so the largest possible id is 2 to the power of 62, minus 1.
  session_id &= 0x3FFF'FFFF'FFFF'FFFFull;  // RFC 8866: fits a 63-bit signed integer
  auto cname = random_text(*impl->crypto, 16);
  if (!cname) return std::unexpected(cname.error());
  // The agent already has its credentials at this point. Negotiation takes the same ones, so that
  // the descriptions offer what the agent will answer to; that is why the transport is made first.
  auto creds = impl->transport->agent().local_credentials();
  impl->negotiation =
      std::make_unique<Negotiation>(IceCredentials{creds.ufrag, creds.pwd}, session_id, std::move(*cname));
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::Stack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
Stack::~Stack() = default;

const RTCConfiguration& Stack::get_configuration() const { return impl_->configuration; }

// Refused after close. Only the stored configuration is replaced; the transport and its agent are
// not touched by this call.
Result<void> Stack::set_configuration(RTCConfiguration configuration) {
  if (auto r = impl_->check_open(); !r) return r;
  for (const auto& server : configuration.ice_servers) {
    // All servers are checked before anything is stored, so one bad URL leaves the old
    // configuration whole.
    if (auto r = server.parse_urls(); !r) return std::unexpected(r.error());
  }
  if (configuration.ice_transport_policy == RTCIceTransportPolicy::Unspecified)
    configuration.ice_transport_policy = RTCIceTransportPolicy::All;
  impl_->configuration = std::move(configuration);
  return {};
}

const StackSettings& Stack::settings() const { return impl_->settings; }

std::string Stack::local_fingerprint() const { return impl_->transport->fingerprint(); }

// --- descriptions ------------------------------------------------------------

std::optional<RTCSessionDescription> Stack::local_description() const {
  // While an offer or answer is still being settled, the pending description hides the current
  // one. remote_description follows the same rule.
  return impl_->negotiation->has_pending_local() ? pending_local_description() : current_local_description();
}
std::optional<RTCSessionDescription> Stack::current_local_description() const {
  return impl_->negotiation->current_local(impl_->transport->agent());
}
std::optional<RTCSessionDescription> Stack::pending_local_description() const {
  return impl_->negotiation->pending_local(impl_->transport->agent());
}
std::optional<RTCSessionDescription> Stack::remote_description() const {
  const auto& n = *impl_->negotiation;
  // Empty when neither a pending nor a current remote description exists.
  return n.pending_remote() ? n.pending_remote() : n.current_remote();
}
std::optional<RTCSessionDescription> Stack::current_remote_description() const {
  return impl_->negotiation->current_remote();
}
std::optional<RTCSessionDescription> Stack::pending_remote_description() const {
  return impl_->negotiation->pending_remote();
}

CanTrickle Stack::can_trickle_ice_candidates() const {
  auto trickles = impl_->negotiation->remote_trickles();
  // An empty value means that it is not known whether the peer trickles, which is kept apart from
  // a plain no.
  if (!trickles) return CanTrickle::None;
  return *trickles ? CanTrickle::True : CanTrickle::False;
}

void Stack::restart_ice() { impl_->negotiation->request_ice_restart(); }

RTCSignalingState Stack::signaling_state() const { return impl_->negotiation->signaling(); }
// The ICE and connection states are kept by the stack itself, while signaling and gathering are
// read from negotiation.
RTCIceConnectionState Stack::ice_connection_state() const { return impl_->ice_state; }
RTCIceGatheringState Stack::ice_gathering_state() const { return impl_->negotiation->gathering(); }
RTCPeerConnectionState Stack::connection_state() const { return impl_->pc_state; }

// --- transports --------------------------------------------------------------

IceTransportView Stack::ice_transport() const {
  // Gathered from three places: roles, candidates and the pair from the agent, the state from the
  // stack, and the gathering state and local parameters from negotiation.
  IceTransportView v;
  const auto& a = impl_->transport->agent();
  v.role = a.is_controlling() ? RTCIceRole::Controlling : RTCIceRole::Controlled;
  v.state = impl_->ice_state;
  v.gathering_state = impl_->negotiation->gathering();
  v.local_candidates = a.local_candidates();
  v.remote_candidates = a.remote_candidates();
  v.selected_pair = a.selected_candidates();
  v.local_parameters = impl_->negotiation->local_ice();
  // Credentials with both fields empty count as not yet received and are left out. If just one is
  // empty, they are still shown.
  if (const auto& r = a.remote_credentials(); r && !(r->ufrag.empty() && r->pwd.empty()))
    v.remote_parameters = IceCredentials{r->ufrag, r->pwd};
  return v;
}

DtlsTransportView Stack::dtls_transport() const {
  DtlsTransportView v;
  // After close the answer is Closed whatever the DTLS endpoint says.
  v.state = impl_->closed ? RTCDtlsTransportState::Closed : impl_->transport->dtls().state();
  v.remote_certificates = impl_->transport->dtls().remote_certificates();
  return v;
}

Instant Stack::now() const { return impl_->clock; }

// --- closing -----------------------------------------------------------------

Result<void> Stack::close() {
  auto& s = *impl_;
  // A second close succeeds and does nothing.
  if (s.closed) return {};
  // The association ends first: its ABORT still rides on DTLS.
  s.data.close(s.transport->dtls());
  // close takes no time of its own, so the last datagrams are stamped with the stack's clock. This
  // must follow the data channels' closing, which writes through DTLS and needs it still open.
  s.transport->close(s.clock);
  s.closed = true;
  s.negotiation->close();
  // Both states are set directly and not through update_states, so closing queues no state change;
  // a reader learns of it from the getters or from is_closed.
  s.ice_state = RTCIceConnectionState::Closed;
  s.pc_state = RTCPeerConnectionState::Closed;
  s.media->close();
  // Comes after the parts have closed, so events they may have queued meanwhile are dropped
  // together with the unread ones. Messages not yet read are lost as well.
  s.events.clear();
  s.data.clear_messages();
  return {};
}

bool Stack::is_closed() const { return impl_->closed; }

}  // namespace zelko::stack

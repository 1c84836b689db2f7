/*
 * Answers questions about the ICE, DTLS and SCTP transports with values taken from the stack
 * inside with_stack. ICE and DTLS reads first pass the owner they were built with to
 * transport_exists, so a handle kept too long yields an error instead of stale data. The ICE
 * getters then pick one field from a snapshot made by view(), after the stack has been left. SCTP
 * reads use a view() of their own, which has no owner and tests only whether the stack reports
 * such a transport.
 */
#include "webrtc/peer_connection/transport_objects.hpp"

namespace zelko::webrtc::peer_connection {

namespace {

Error not_existed() { return Error(std::string(stack::kDtlsTransportNotExisted)); }

// The null test comes first because the lookup by index can yield no transceiver, which counts the
// same as one without a transport.
bool rides_transport(const StackPorts& stack, std::uint64_t index) {
  const auto* t = stack.transceivers->transceiver(index);
  return t && t->has_transport;
}

}  // namespace

// An owner holding monostate matches neither get_if and falls through to the last line. That is
// the case for the DTLS transport reached through SctpTransport::transport().
bool transport_exists(const StackPorts& stack, const TransportOwner& owner) {
  if (const auto* s = std::get_if<stack::RTCRtpSenderId>(&owner))
    return stack.senders->has_sender(*s) && rides_transport(stack, s->index);
  if (const auto* r = std::get_if<stack::RTCRtpReceiverId>(&owner))
    return stack.receivers->has_receiver(*r) && rides_transport(stack, r->index);
  return stack.transports->sctp_transport().has_value();
}

// Takes no lock itself: the sender's and receiver's transport() call it from within with_stack and
// hand over the strong pointer that the result then keeps.
std::optional<DtlsTransport> dtls_transport_for(const StackPorts& stack, TransportOwner owner,
                                                SharedPtr shared) {
  if (!transport_exists(stack, owner)) return std::nullopt;
  return DtlsTransport(owner, std::move(shared), std::string(stack::kDtlsTransportId),
                       std::string(stack::kIceTransportId));
}

// Each call takes a fresh snapshot, so two getters called in a row may describe different moments.
Result<stack::IceTransportView> IceTransport::view() const {
  return shared_->with_stack([&](StackPorts& s) -> Result<stack::IceTransportView> {
    if (!transport_exists(s, owner_)) return std::unexpected(not_existed());
    return s.transports->ice_transport();
  });
}

Result<stack::RTCIceRole> IceTransport::role() const {
  auto v = view();
  if (!v) return std::unexpected(v.error());
  // Any value other than Controlling is reported as Controlled, so callers see just these two
  // roles.
  return v->role == stack::RTCIceRole::Controlling ? stack::RTCIceRole::Controlling
                                                   : stack::RTCIceRole::Controlled;
}
Result<stack::RTCIceConnectionState> IceTransport::state() const {
  return from_view([](stack::IceTransportView& v) { return v.state; });
}
Result<stack::RTCIceGatheringState> IceTransport::gathering_state() const {
  return from_view([](stack::IceTransportView& v) { return v.gathering_state; });
}
Result<std::vector<ice::Candidate>> IceTransport::get_local_candidates() const {
  // Moving out is fine here: v is the local snapshot held by from_view, not the stack's own
  // record.
  return from_view([](stack::IceTransportView& v) { return std::move(v.local_candidates); });
}
Result<std::vector<ice::Candidate>> IceTransport::get_remote_candidates() const {
  return from_view([](stack::IceTransportView& v) { return std::move(v.remote_candidates); });
}
Result<std::optional<std::pair<ice::Candidate, ice::Candidate>>> IceTransport::get_selected_candidate_pair()
    const {
  return from_view([](stack::IceTransportView& v) { return std::move(v.selected_pair); });
}
Result<stack::IceCredentials> IceTransport::get_local_parameters() const {
  return from_view([](stack::IceTransportView& v) { return std::move(v.local_parameters); });
}
Result<std::optional<stack::IceCredentials>> IceTransport::get_remote_parameters() const {
  return from_view([](stack::IceTransportView& v) { return std::move(v.remote_parameters); });
}

Result<stack::RTCDtlsTransportState> DtlsTransport::state() const {
  return shared_->with_stack([&](StackPorts& s) -> Result<stack::RTCDtlsTransportState> {
    if (!transport_exists(s, owner_)) return std::unexpected(not_existed());
    return s.transports->dtls_transport().state;
  });
}

Result<std::vector<std::vector<std::uint8_t>>> DtlsTransport::get_remote_certificates() const {
  return shared_->with_stack([&](StackPorts& s) -> Result<std::vector<std::vector<std::uint8_t>>> {
    if (!transport_exists(s, owner_)) return std::unexpected(not_existed());
    return s.transports->dtls_transport().remote_certificates;
  });
}

Result<stack::SctpTransportView> SctpTransport::view() const {
  auto v = shared_->with_stack([](TransportPort& s) { return s.sctp_transport(); });
  if (!v) return std::unexpected(Error(std::string(stack::kSctpTransportNotExisted)));
  return std::move(*v);
}

Result<stack::SctpTransportState> SctpTransport::state() const {
  auto v = view();
  if (!v) return std::unexpected(v.error());
  return v->state;
}

Result<std::uint32_t> SctpTransport::max_message_size() const {
  auto v = view();
  if (!v) return std::unexpected(v.error());
  // A transport that has no size to report gives the same error as no transport at all, so the
  // error text alone does not tell the two apart.
  if (!v->max_message_size) return std::unexpected(Error(std::string(stack::kSctpTransportNotExisted)));
  return *v->max_message_size;
}

Result<std::optional<std::uint16_t>> SctpTransport::max_channels() const {
  auto v = view();
  if (!v) return std::unexpected(v.error());
  // This is a successful result holding no value, not an error, so the caller has to test both
  // layers.
  if (v->state != stack::SctpTransportState::Connected) return std::nullopt;
  return v->max_channels;
}

}  // namespace zelko::webrtc::peer_connection

/*
 * Forwards an application's questions about one receiver to the stack. Each stack query goes
 * through checked(), which turns the weak connection pointer into a strong one, enters with_stack
 * and confirms the receiver before running the query. A failure at either step comes back as an
 * error and the query never runs.
 */
#include "webrtc/rtp_transceiver/rtp_receiver.hpp"

namespace zelko::webrtc::rtp_transceiver {

using peer_connection::SharedPtr;
using peer_connection::StackPorts;

// The query's own return type is used throughout, so it must be a Result that can carry the two
// errors made here. The strong pointer lives until the call returns, which keeps the connection
// state alive while the query runs.
template <class F>
auto RtpReceiver::checked(F&& f) const -> std::invoke_result_t<F, StackPorts&, SharedPtr&> {
  auto shared = shared_.lock();
  if (!shared) return std::unexpected(Error(std::string(peer_connection::kConnectionClosed)));
  return shared->with_stack([&](StackPorts& s) -> std::invoke_result_t<F, StackPorts&, SharedPtr&> {
    if (!s.receivers->has_receiver(id_)) return std::unexpected(Error(std::string(kReceiverNotExisted)));
    return f(s, shared);
  });
}

Result<std::optional<stack::RTCRtpCapabilities>> RtpReceiver::get_capabilities(stack::MediaKind kind) const {
  return checked([&](StackPorts& s, SharedPtr&) -> Result<std::optional<stack::RTCRtpCapabilities>> {
    // Tested inside the query, so a receiver that is gone still gives an error rather than an
    // empty success.
    if (kind == stack::MediaKind::Unspecified) return std::nullopt;
    return s.receivers->get_capabilities(kind);
  });
}

Result<stack::RTCRtpReceiveParameters> RtpReceiver::get_parameters() const {
  return checked([&](StackPorts& s, SharedPtr&) { return s.receivers->get_receive_parameters(id_); });
}

Result<std::vector<stack::RTCRtpContributingSource>> RtpReceiver::get_contributing_sources() const {
  return checked([&](StackPorts& s, SharedPtr&) { return s.receivers->get_contributing_sources(id_); });
}

Result<std::vector<stack::RTCRtpSynchronizationSource>> RtpReceiver::get_synchronization_sources() const {
  return checked([&](StackPorts& s, SharedPtr&) { return s.receivers->get_synchronization_sources(id_); });
}

Result<stack::StatsReport> RtpReceiver::get_stats(wire::Instant now) const {
  return checked([&](StackPorts& s, SharedPtr&) -> Result<stack::StatsReport> {
    return s.session->get_stats(now, stack::StatsSelector{stack::StatsSelector::Kind::Receiver, id_.index});
  });
}

Result<std::optional<peer_connection::DtlsTransport>> RtpReceiver::transport() const {
  return checked(
      [&](StackPorts& s, SharedPtr& shared) -> Result<std::optional<peer_connection::DtlsTransport>> {
        // The strong pointer goes into the DtlsTransport, which therefore keeps the connection
        // state alive even though this receiver does not.
        return peer_connection::dtls_transport_for(s, id_, shared);
      });
}

}  // namespace zelko::webrtc::rtp_transceiver

/*
 * Carries an application's reads and changes for one sender into the stack. Each of them runs as a
 * lambda passed to checked(), which locks the weak connection pointer, enters with_stack and
 * confirms the sender first. The lookup and the operation share one with_stack call, so the sender
 * cannot vanish between them.
 */
#include "webrtc/rtp_transceiver/rtp_sender.hpp"

namespace zelko::webrtc::rtp_transceiver {

using peer_connection::SharedPtr;
using peer_connection::StackPorts;

// The two failures are distinct: a connection whose state is gone gives kConnectionClosed, while a
// live one without this sender gives kSenderNotExisted. In both cases f is not called.
template <class F>
auto RtpSender::checked(F&& f) const -> std::invoke_result_t<F, StackPorts&, SharedPtr&> {
  auto shared = shared_.lock();
  if (!shared) return std::unexpected(Error(std::string(peer_connection::kConnectionClosed)));
  return shared->with_stack([&](StackPorts& s) -> std::invoke_result_t<F, StackPorts&, SharedPtr&> {
    if (!s.senders->has_sender(id_)) return std::unexpected(Error(std::string(kSenderNotExisted)));
    return f(s, shared);
  });
}

Result<std::optional<stack::RTCRtpCapabilities>> RtpSender::get_capabilities(stack::MediaKind kind) const {
  return checked([&](StackPorts& s, SharedPtr&) -> Result<std::optional<stack::RTCRtpCapabilities>> {
    if (kind == stack::MediaKind::Unspecified) return std::nullopt;
    return s.senders->get_capabilities(kind);
  });
}

Result<void> RtpSender::set_parameters(stack::RTCRtpSendParameters parameters) const {
  // The parameters are moved only when the lambda runs, after both checks have passed.
  return checked(
      [&](StackPorts& s, SharedPtr&) { return s.senders->set_send_parameters(id_, std::move(parameters)); });
}

Result<stack::RTCRtpSendParameters> RtpSender::get_parameters() const {
  return checked([&](StackPorts& s, SharedPtr&) { return s.senders->get_send_parameters(id_); });
}

Result<void> RtpSender::replace_track(const media_stream::TrackLocalPtr& track) const {
  // Lock order: the stack, then the track's description.
  return checked([&](StackPorts& s, SharedPtr&) {
    // A null track is not rejected here: it reaches the stack as nullopt. track_ stays as it was,
    // so track() does not reflect the replacement.
    return s.senders->replace_track(id_, track ? std::optional(track->description()) : std::nullopt);
  });
}

Result<void> RtpSender::set_streams(std::vector<std::string> stream_ids) const {
  return checked(
      [&](StackPorts& s, SharedPtr&) { return s.senders->set_streams(id_, std::move(stream_ids)); });
}

Result<stack::StatsReport> RtpSender::get_stats(wire::Instant now) const {
  return checked([&](StackPorts& s, SharedPtr&) -> Result<stack::StatsReport> {
    return s.session->get_stats(now, stack::StatsSelector{stack::StatsSelector::Kind::Sender, id_.index});
  });
}

Result<std::optional<peer_connection::DtlsTransport>> RtpSender::transport() const {
  return checked(
      [&](StackPorts& s, SharedPtr& shared) -> Result<std::optional<peer_connection::DtlsTransport>> {
        // The result holds the strong pointer, so it can outlast this sender and still reach the
        // connection state.
        return peer_connection::dtls_transport_for(s, id_, shared);
      });
}

}  // namespace zelko::webrtc::rtp_transceiver

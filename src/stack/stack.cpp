#include "stack/stack.hpp"

// First cut: the interface compiles; the engine behind it lands next.
namespace zelko::stack {

struct Stack::Impl {
  Instant clock;
  StackConfig config;
  bool closed = false;
};

namespace {
std::unexpected<Error> not_implemented() { return fail("not implemented"); }
}  // namespace

Result<std::unique_ptr<Stack>> Stack::create(Instant now, StackConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->clock = now;
  impl->config = std::move(config);
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::Stack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stack::~Stack() = default;

const RTCConfiguration& Stack::get_configuration() const { return impl_->config.configuration; }
Result<void> Stack::set_configuration(RTCConfiguration) { return not_implemented(); }
const StackSettings& Stack::settings() const { return impl_->config.settings; }
std::string Stack::local_fingerprint() const { return {}; }

Result<RTCSessionDescription> Stack::create_offer(std::optional<RTCOfferOptions>) {
  return not_implemented();
}
Result<RTCSessionDescription> Stack::create_answer(std::optional<RTCAnswerOptions>) {
  return not_implemented();
}
Result<void> Stack::set_local_description(Instant, RTCSessionDescription) { return not_implemented(); }
Result<void> Stack::set_remote_description(Instant, RTCSessionDescription) { return not_implemented(); }
std::optional<RTCSessionDescription> Stack::local_description() const { return std::nullopt; }
std::optional<RTCSessionDescription> Stack::current_local_description() const { return std::nullopt; }
std::optional<RTCSessionDescription> Stack::pending_local_description() const { return std::nullopt; }
std::optional<RTCSessionDescription> Stack::remote_description() const { return std::nullopt; }
std::optional<RTCSessionDescription> Stack::current_remote_description() const { return std::nullopt; }
std::optional<RTCSessionDescription> Stack::pending_remote_description() const { return std::nullopt; }
CanTrickle Stack::can_trickle_ice_candidates() const { return CanTrickle::None; }
void Stack::restart_ice() {}
RTCSignalingState Stack::signaling_state() const { return RTCSignalingState::Stable; }
RTCIceConnectionState Stack::ice_connection_state() const { return RTCIceConnectionState::New; }
RTCIceGatheringState Stack::ice_gathering_state() const { return RTCIceGatheringState::New; }
RTCPeerConnectionState Stack::connection_state() const { return RTCPeerConnectionState::New; }

Result<void> Stack::add_local_candidate(const protocol::RTCIceCandidateInit&) { return not_implemented(); }
Result<void> Stack::add_remote_candidate(const protocol::RTCIceCandidateInit&) { return not_implemented(); }

std::size_t Stack::transceiver_count() const { return 0; }
const TransceiverState* Stack::transceiver(std::size_t) const { return nullptr; }
Result<RTCRtpSenderId> Stack::add_track(TrackDescription) { return not_implemented(); }
Result<std::size_t> Stack::add_transceiver_from_track(TrackDescription, RTCRtpTransceiverInit) {
  return not_implemented();
}
Result<std::size_t> Stack::add_transceiver_from_kind(MediaKind, RTCRtpTransceiverInit) {
  return not_implemented();
}
Result<void> Stack::remove_track(RTCRtpSenderId) { return not_implemented(); }
Result<void> Stack::set_direction(std::size_t, RTCRtpTransceiverDirection) { return not_implemented(); }
Result<void> Stack::stop_transceiver(std::size_t) { return not_implemented(); }
Result<void> Stack::set_codec_preferences(std::size_t, std::vector<RTCRtpCodecParameters>) {
  return not_implemented();
}

bool Stack::has_sender(RTCRtpSenderId) const { return false; }
bool Stack::has_receiver(RTCRtpReceiverId) const { return false; }
std::optional<RTCRtpCapabilities> Stack::get_capabilities(MediaKind) const { return std::nullopt; }
Result<RTCRtpSendParameters> Stack::get_send_parameters(RTCRtpSenderId) const { return not_implemented(); }
Result<void> Stack::set_send_parameters(RTCRtpSenderId, RTCRtpSendParameters) { return not_implemented(); }
Result<void> Stack::replace_track(RTCRtpSenderId, std::optional<TrackDescription>) {
  return not_implemented();
}
Result<void> Stack::set_streams(RTCRtpSenderId, std::vector<std::string>) { return not_implemented(); }
Result<void> Stack::write_rtp(RTCRtpSenderId, Instant, wire::RtpPacket) { return not_implemented(); }
Result<void> Stack::write_rtcp(RTCRtpSenderId, Instant, interceptor::RtcpList) { return not_implemented(); }
Result<RTCRtpReceiveParameters> Stack::get_receive_parameters(RTCRtpReceiverId) const {
  return not_implemented();
}
Result<std::vector<RTCRtpContributingSource>> Stack::get_contributing_sources(RTCRtpReceiverId) const {
  return not_implemented();
}
Result<std::vector<RTCRtpSynchronizationSource>> Stack::get_synchronization_sources(RTCRtpReceiverId) const {
  return not_implemented();
}
Result<void> Stack::write_receiver_rtcp(RTCRtpReceiverId, Instant, interceptor::RtcpList) {
  return not_implemented();
}

IceTransportView Stack::ice_transport() const { return {}; }
DtlsTransportView Stack::dtls_transport() const { return {}; }
bool Stack::has_sctp_transport() const { return false; }

Result<std::uint16_t> Stack::create_data_channel(std::string, RTCDataChannelInit) {
  return not_implemented();
}
bool Stack::has_data_channel(std::uint16_t) const { return false; }

Result<void> Stack::handle_read(StackDatagram) { return not_implemented(); }
std::optional<StackDatagram> Stack::poll_write() { return std::nullopt; }
std::optional<StackEvent> Stack::poll_event() { return std::nullopt; }
std::optional<MediaMessage> Stack::poll_media() { return std::nullopt; }
std::optional<DataChannelMessage> Stack::poll_data_channel_message() { return std::nullopt; }
std::optional<Instant> Stack::poll_timeout() const { return std::nullopt; }
Result<void> Stack::handle_timeout(Instant) { return not_implemented(); }
Instant Stack::now() const { return impl_->clock; }

StatsReport Stack::get_stats(Instant, std::optional<StatsSelector>) const { return {}; }

Result<void> Stack::close() {
  impl_->closed = true;
  return {};
}
bool Stack::is_closed() const { return impl_->closed; }

}  // namespace zelko::stack

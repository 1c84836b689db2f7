/*
 * Puts seven narrow port objects in front of a single stack::Stack. make_stack_ports takes over
 * the stack and gives each port a shared pointer to it, so the stack lives until the last port is
 * destroyed. A call on a port goes straight to the stack method of the same name, and its result,
 * errors included, comes back unchanged. The ports keep no state of their own, so a change made
 * through one is what the others work on next. None of them locks: the caller holds the
 * connection's stack lock around each call.
 */
#include "webrtc/peer_connection/stack_ports.hpp"

#include <utility>

namespace zelko::webrtc::peer_connection {

namespace {

using StackPtr = std::shared_ptr<stack::Stack>;

// The Driver's loop runs through this port: datagrams and the passing of time go in by handle_read
// and handle_timeout, and what the stack has ready comes out by the poll calls. An empty optional
// from a poll means there is nothing to fetch, so the caller can repeat it until then.
class RealPump final : public StackPump {
 public:
  explicit RealPump(StackPtr stack) : stack_(std::move(stack)) {}

  // Hands on a reference, not a copy. Take what is needed from it before the stack lock is
  // released, since set_configuration on the session port works on the same stack.
  const stack::RTCConfiguration& get_configuration() const override { return stack_->get_configuration(); }
  Result<void> add_local_candidate(const stack::RTCIceCandidateInit& candidate) override {
    return stack_->add_local_candidate(candidate);
  }
  // A bare pointer with no ownership: use it only while the stack lock of this call is still held.
  const stack::TransceiverState* transceiver(std::size_t index) const override {
    return stack_->transceiver(index);
  }
  bool has_sender(stack::RTCRtpSenderId sender) const override { return stack_->has_sender(sender); }
  bool has_receiver(stack::RTCRtpReceiverId receiver) const override {
    return stack_->has_receiver(receiver);
  }
  // The packet is taken by value and moved on, so a caller that moves it in passes its buffers
  // along without a copy.
  Result<void> write_rtp(stack::RTCRtpSenderId sender, wire::Instant now, wire::RtpPacket packet) override {
    return stack_->write_rtp(sender, now, std::move(packet));
  }
  Result<void> write_rtcp(stack::RTCRtpSenderId sender, wire::Instant now,
                          interceptor::RtcpList packets) override {
    return stack_->write_rtcp(sender, now, std::move(packets));
  }
  // The counterpart of write_rtcp for feedback about received media: it is addressed by receiver
  // id, where write_rtcp takes a sender id.
  Result<void> write_receiver_rtcp(stack::RTCRtpReceiverId receiver, wire::Instant now,
                                   interceptor::RtcpList packets) override {
    return stack_->write_receiver_rtcp(receiver, now, std::move(packets));
  }
  stack::DtlsTransportView dtls_transport() const override { return stack_->dtls_transport(); }
  bool has_data_channel(std::uint16_t channel_id) const override {
    return stack_->has_data_channel(channel_id);
  }
  // The datagram is only a view, so its bytes must stay valid for the whole call.
  Result<void> handle_read(const stack::StackDatagramView& datagram) override {
    return stack_->handle_read(datagram);
  }
  std::optional<stack::StackDatagram> poll_write() override { return stack_->poll_write(); }
  std::optional<stack::StackEvent> poll_event() override { return stack_->poll_event(); }
  bool has_events() override { return stack_->has_events(); }
  std::optional<stack::MediaMessage> poll_media() override { return stack_->poll_media(); }
  std::optional<stack::DataChannelMessage> poll_data_channel_message() override {
    return stack_->poll_data_channel_message();
  }
  // Const, unlike the polls above: asking for the deadline leaves it in place, and it may be asked
  // for again.
  std::optional<wire::Instant> poll_timeout() const override { return stack_->poll_timeout(); }
  Result<void> handle_timeout(wire::Instant now) override { return stack_->handle_timeout(now); }
  wire::Instant now() const override { return stack_->now(); }

 private:
  StackPtr stack_;
};

// In the offer and answer exchange, create_offer and create_answer only produce a description. It
// takes effect once it is passed to set_local_description, and the peer's goes to
// set_remote_description.
class RealSession final : public SessionPort {
 public:
  explicit RealSession(StackPtr stack) : stack_(std::move(stack)) {}

  const stack::RTCConfiguration& get_configuration() const override { return stack_->get_configuration(); }
  Result<void> set_configuration(stack::RTCConfiguration configuration) override {
    return stack_->set_configuration(std::move(configuration));
  }
  Result<stack::RTCSessionDescription> create_offer(std::optional<stack::RTCOfferOptions> options) override {
    return stack_->create_offer(std::move(options));
  }
  Result<stack::RTCSessionDescription> create_answer(
      std::optional<stack::RTCAnswerOptions> options) override {
    return stack_->create_answer(std::move(options));
  }
  // The caller supplies the time; this layer reads no clock itself.
  Result<void> set_local_description(wire::Instant now, stack::RTCSessionDescription description) override {
    return stack_->set_local_description(now, std::move(description));
  }
  Result<void> set_remote_description(wire::Instant now, stack::RTCSessionDescription description) override {
    return stack_->set_remote_description(now, std::move(description));
  }
  // This and the three getters below return descriptions by value, so the result can be used after
  // the stack lock is released.
  std::optional<stack::RTCSessionDescription> current_local_description() const override {
    return stack_->current_local_description();
  }
  std::optional<stack::RTCSessionDescription> pending_local_description() const override {
    return stack_->pending_local_description();
  }
  std::optional<stack::RTCSessionDescription> current_remote_description() const override {
    return stack_->current_remote_description();
  }
  std::optional<stack::RTCSessionDescription> pending_remote_description() const override {
    return stack_->pending_remote_description();
  }
  stack::CanTrickle can_trickle_ice_candidates() const override {
    return stack_->can_trickle_ice_candidates();
  }
  void restart_ice() override { stack_->restart_ice(); }
  // For candidates the peer sent; those gathered here go in through RealPump::add_local_candidate.
  Result<void> add_remote_candidate(const stack::RTCIceCandidateInit& candidate) override {
    return stack_->add_remote_candidate(candidate);
  }
  stack::StatsReport get_stats(wire::Instant now,
                               std::optional<stack::StatsSelector> selector) const override {
    return stack_->get_stats(now, selector);
  }
  // Closes the stack but does not free it: the object stays, and the other ports keep pointing at
  // it, until the ports themselves are destroyed.
  Result<void> close() override { return stack_->close(); }

 private:
  StackPtr stack_;
};

// Transceivers are named by their index here. If add_transceiver_from_kind returns 2, then
// set_direction(2, ...) and stop_transceiver(2) act on that same transceiver.
class RealTransceivers final : public TransceiverPort {
 public:
  explicit RealTransceivers(StackPtr stack) : stack_(std::move(stack)) {}

  std::size_t transceiver_count() const override { return stack_->transceiver_count(); }
  const stack::TransceiverState* transceiver(std::size_t index) const override {
    return stack_->transceiver(index);
  }
  // Returns a sender id, not an index, unlike the two add_transceiver calls; remove_track takes
  // that id back.
  Result<stack::RTCRtpSenderId> add_track(stack::TrackDescription track) override {
    return stack_->add_track(std::move(track));
  }
  Result<std::size_t> add_transceiver_from_track(stack::TrackDescription track,
                                                 stack::RTCRtpTransceiverInit init) override {
    return stack_->add_transceiver_from_track(std::move(track), std::move(init));
  }
  Result<std::size_t> add_transceiver_from_kind(stack::MediaKind kind,
                                                stack::RTCRtpTransceiverInit init) override {
    return stack_->add_transceiver_from_kind(kind, std::move(init));
  }
  Result<void> remove_track(stack::RTCRtpSenderId sender) override { return stack_->remove_track(sender); }
  Result<void> set_direction(std::size_t index, stack::RTCRtpTransceiverDirection direction) override {
    return stack_->set_direction(index, direction);
  }
  Result<void> stop_transceiver(std::size_t index) override { return stack_->stop_transceiver(index); }
  Result<void> set_codec_preferences(std::size_t index,
                                     std::vector<stack::RTCRtpCodecParameters> codecs) override {
    return stack_->set_codec_preferences(index, std::move(codecs));
  }

 private:
  StackPtr stack_;
};

// Each call but get_capabilities names its sender by id, and has_sender tells whether the stack
// knows that id.
class RealSenders final : public SenderPort {
 public:
  explicit RealSenders(StackPtr stack) : stack_(std::move(stack)) {}

  bool has_sender(stack::RTCRtpSenderId sender) const override { return stack_->has_sender(sender); }
  // Depends on the media kind alone. RealReceivers asks the same stack method, so both directions
  // report the same capabilities.
  std::optional<stack::RTCRtpCapabilities> get_capabilities(stack::MediaKind kind) const override {
    return stack_->get_capabilities(kind);
  }
  // Returns a copy: changing it does nothing until it is given back through set_send_parameters.
  Result<stack::RTCRtpSendParameters> get_send_parameters(stack::RTCRtpSenderId sender) const override {
    return stack_->get_send_parameters(sender);
  }
  Result<void> set_send_parameters(stack::RTCRtpSenderId sender,
                                   stack::RTCRtpSendParameters parameters) override {
    return stack_->set_send_parameters(sender, std::move(parameters));
  }
  // An empty track is passed on as it is; in WebRTC that leaves the sender in place with nothing
  // to send.
  Result<void> replace_track(stack::RTCRtpSenderId sender,
                             std::optional<stack::TrackDescription> track) override {
    return stack_->replace_track(sender, std::move(track));
  }
  Result<void> set_streams(stack::RTCRtpSenderId sender, std::vector<std::string> stream_ids) override {
    return stack_->set_streams(sender, std::move(stream_ids));
  }

 private:
  StackPtr stack_;
};

// Purely a reading port: every method is const, and the answers are returned by value.
class RealReceivers final : public ReceiverPort {
 public:
  explicit RealReceivers(StackPtr stack) : stack_(std::move(stack)) {}

  bool has_receiver(stack::RTCRtpReceiverId receiver) const override {
    return stack_->has_receiver(receiver);
  }
  std::optional<stack::RTCRtpCapabilities> get_capabilities(stack::MediaKind kind) const override {
    return stack_->get_capabilities(kind);
  }
  Result<stack::RTCRtpReceiveParameters> get_receive_parameters(
      stack::RTCRtpReceiverId receiver) const override {
    return stack_->get_receive_parameters(receiver);
  }
  // Contributing sources are the CSRCs a mixer lists in RTP packets; the synchronization sources
  // below are the SSRCs of the streams themselves.
  Result<std::vector<stack::RTCRtpContributingSource>> get_contributing_sources(
      stack::RTCRtpReceiverId receiver) const override {
    return stack_->get_contributing_sources(receiver);
  }
  Result<std::vector<stack::RTCRtpSynchronizationSource>> get_synchronization_sources(
      stack::RTCRtpReceiverId receiver) const override {
    return stack_->get_synchronization_sources(receiver);
  }

 private:
  StackPtr stack_;
};

// create_data_channel returns the 16-bit id by which all the other calls name the channel.
class RealDataChannels final : public DataChannelPort {
 public:
  explicit RealDataChannels(StackPtr stack) : stack_(std::move(stack)) {}

  Result<std::uint16_t> create_data_channel(std::string label, stack::RTCDataChannelInit options) override {
    return stack_->create_data_channel(std::move(label), std::move(options));
  }
  bool has_data_channel(std::uint16_t channel_id) const override {
    return stack_->has_data_channel(channel_id);
  }
  std::optional<stack::DataChannelInfo> data_channel(std::uint16_t channel_id) const override {
    return stack_->data_channel(channel_id);
  }
  // The bytes are borrowed for the length of the call. is_string travels beside them because text
  // and binary messages look alike as a span.
  Result<void> send_data_channel(std::uint16_t channel_id, bool is_string,
                                 std::span<const std::uint8_t> data) override {
    return stack_->send_data_channel(channel_id, is_string, data);
  }
  // One call serves each kind of threshold; which selects the one that value is written to.
  Result<void> set_data_channel_threshold(std::uint16_t channel_id, stack::DataChannelThreshold which,
                                          std::uint32_t value) override {
    return stack_->set_data_channel_threshold(channel_id, which, value);
  }
  Result<void> close_data_channel(std::uint16_t channel_id) override {
    return stack_->close_data_channel(channel_id);
  }

 private:
  StackPtr stack_;
};

// Returns views by value, each a picture of the moment of the call, so ask again to see a later
// state.
class RealTransports final : public TransportPort {
 public:
  explicit RealTransports(StackPtr stack) : stack_(std::move(stack)) {}

  stack::IceTransportView ice_transport() const override { return stack_->ice_transport(); }
  stack::DtlsTransportView dtls_transport() const override { return stack_->dtls_transport(); }
  std::optional<stack::SctpTransportView> sctp_transport() const override { return stack_->sctp_transport(); }

 private:
  StackPtr stack_;
};

}  // namespace

// Takes sole ownership of the stack, so the caller keeps no access to it other than through the
// ports.
StackPorts make_stack_ports(std::unique_ptr<stack::Stack> stack) {
  // The local pointer and its seven copies make eight owners; when it goes out of scope, the seven
  // ports remain.
  const StackPtr shared(std::move(stack));
  // The initializers follow the field order of StackPorts. Each field has its own port type, so a
  // swapped pair would not compile.
  return {std::make_unique<RealPump>(shared),         std::make_unique<RealSession>(shared),
          std::make_unique<RealTransceivers>(shared), std::make_unique<RealSenders>(shared),
          std::make_unique<RealReceivers>(shared),    std::make_unique<RealDataChannels>(shared),
          std::make_unique<RealTransports>(shared)};
}

}  // namespace zelko::webrtc::peer_connection

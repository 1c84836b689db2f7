#pragma once
// The protocol stack as each part of the peer-connection layer calls it: one
// small port per caller, all onto the same stack. The connection keeps the
// set behind its stack lock; the real ports forward to stack::Stack, tests
// script their own. A question two callers ask sits in both ports.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stack/stack.hpp"

namespace zelko::webrtc::peer_connection {

// The Driver: the pump, the candidates it gathers, and the senders and
// receivers it moves media for.
class StackPump {
 public:
  virtual ~StackPump() = default;

  virtual const stack::RTCConfiguration& get_configuration() const = 0;
  virtual Result<void> add_local_candidate(const stack::RTCIceCandidateInit& candidate) = 0;

  virtual const stack::TransceiverState* transceiver(std::size_t index) const = 0;
  virtual bool has_sender(stack::RTCRtpSenderId sender) const = 0;
  virtual bool has_receiver(stack::RTCRtpReceiverId receiver) const = 0;
  virtual Result<void> write_rtp(stack::RTCRtpSenderId sender, wire::Instant now, wire::RtpPacket packet) = 0;
  virtual Result<void> write_rtcp(stack::RTCRtpSenderId sender, wire::Instant now,
                                  interceptor::RtcpList packets) = 0;
  virtual Result<void> write_receiver_rtcp(stack::RTCRtpReceiverId receiver, wire::Instant now,
                                           interceptor::RtcpList packets) = 0;
  virtual stack::DtlsTransportView dtls_transport() const = 0;
  virtual bool has_data_channel(std::uint16_t channel_id) const = 0;

  virtual Result<void> handle_read(const stack::StackDatagramView& datagram) = 0;
  virtual std::optional<stack::StackDatagram> poll_write() = 0;
  virtual std::optional<stack::StackEvent> poll_event() = 0;
  // Whether poll_event would give one; it stays there for poll_event.
  virtual bool has_events() = 0;
  virtual std::optional<stack::MediaMessage> poll_media() = 0;
  virtual std::optional<stack::DataChannelMessage> poll_data_channel_message() = 0;
  virtual std::optional<wire::Instant> poll_timeout() const = 0;
  virtual Result<void> handle_timeout(wire::Instant now) = 0;
  virtual wire::Instant now() const = 0;
};

// The connection's own operations: configuration, offer and answer, the
// descriptions, remote candidates, statistics and close.
class SessionPort {
 public:
  virtual ~SessionPort() = default;

  virtual const stack::RTCConfiguration& get_configuration() const = 0;
  virtual Result<void> set_configuration(stack::RTCConfiguration configuration) = 0;
  virtual Result<stack::RTCSessionDescription> create_offer(
      std::optional<stack::RTCOfferOptions> options) = 0;
  virtual Result<stack::RTCSessionDescription> create_answer(
      std::optional<stack::RTCAnswerOptions> options) = 0;
  virtual Result<void> set_local_description(wire::Instant now, stack::RTCSessionDescription description) = 0;
  virtual Result<void> set_remote_description(wire::Instant now,
                                              stack::RTCSessionDescription description) = 0;
  virtual std::optional<stack::RTCSessionDescription> current_local_description() const = 0;
  virtual std::optional<stack::RTCSessionDescription> pending_local_description() const = 0;
  virtual std::optional<stack::RTCSessionDescription> current_remote_description() const = 0;
  virtual std::optional<stack::RTCSessionDescription> pending_remote_description() const = 0;
  virtual stack::CanTrickle can_trickle_ice_candidates() const = 0;
  virtual void restart_ice() = 0;
  virtual Result<void> add_remote_candidate(const stack::RTCIceCandidateInit& candidate) = 0;
  virtual stack::StatsReport get_stats(wire::Instant now,
                                       std::optional<stack::StatsSelector> selector) const = 0;
  virtual Result<void> close() = 0;
};

// The transceiver list: the connection's track calls and a transceiver's own.
class TransceiverPort {
 public:
  virtual ~TransceiverPort() = default;

  virtual std::size_t transceiver_count() const = 0;
  virtual const stack::TransceiverState* transceiver(std::size_t index) const = 0;
  virtual Result<stack::RTCRtpSenderId> add_track(stack::TrackDescription track) = 0;
  virtual Result<std::size_t> add_transceiver_from_track(stack::TrackDescription track,
                                                         stack::RTCRtpTransceiverInit init) = 0;
  virtual Result<std::size_t> add_transceiver_from_kind(stack::MediaKind kind,
                                                        stack::RTCRtpTransceiverInit init) = 0;
  virtual Result<void> remove_track(stack::RTCRtpSenderId sender) = 0;
  virtual Result<void> set_direction(std::size_t index, stack::RTCRtpTransceiverDirection direction) = 0;
  virtual Result<void> stop_transceiver(std::size_t index) = 0;
  virtual Result<void> set_codec_preferences(std::size_t index,
                                             std::vector<stack::RTCRtpCodecParameters> codecs) = 0;
};

// A sender's calls.
class SenderPort {
 public:
  virtual ~SenderPort() = default;

  virtual bool has_sender(stack::RTCRtpSenderId sender) const = 0;
  virtual std::optional<stack::RTCRtpCapabilities> get_capabilities(stack::MediaKind kind) const = 0;
  virtual Result<stack::RTCRtpSendParameters> get_send_parameters(stack::RTCRtpSenderId sender) const = 0;
  virtual Result<void> set_send_parameters(stack::RTCRtpSenderId sender,
                                           stack::RTCRtpSendParameters parameters) = 0;
  virtual Result<void> replace_track(stack::RTCRtpSenderId sender,
                                     std::optional<stack::TrackDescription> track) = 0;
  virtual Result<void> set_streams(stack::RTCRtpSenderId sender, std::vector<std::string> stream_ids) = 0;
};

// A receiver's calls.
class ReceiverPort {
 public:
  virtual ~ReceiverPort() = default;

  virtual bool has_receiver(stack::RTCRtpReceiverId receiver) const = 0;
  virtual std::optional<stack::RTCRtpCapabilities> get_capabilities(stack::MediaKind kind) const = 0;
  virtual Result<stack::RTCRtpReceiveParameters> get_receive_parameters(
      stack::RTCRtpReceiverId receiver) const = 0;
  virtual Result<std::vector<stack::RTCRtpContributingSource>> get_contributing_sources(
      stack::RTCRtpReceiverId receiver) const = 0;
  virtual Result<std::vector<stack::RTCRtpSynchronizationSource>> get_synchronization_sources(
      stack::RTCRtpReceiverId receiver) const = 0;
};

// The data channels: the connection opens them, a channel's handle does the rest.
class DataChannelPort {
 public:
  virtual ~DataChannelPort() = default;

  virtual Result<std::uint16_t> create_data_channel(std::string label, stack::RTCDataChannelInit options) = 0;
  virtual bool has_data_channel(std::uint16_t channel_id) const = 0;
  virtual std::optional<stack::DataChannelInfo> data_channel(std::uint16_t channel_id) const = 0;
  virtual Result<void> send_data_channel(std::uint16_t channel_id, bool is_string,
                                         std::span<const std::uint8_t> data) = 0;
  virtual Result<void> set_data_channel_threshold(std::uint16_t channel_id, stack::DataChannelThreshold which,
                                                  std::uint32_t value) = 0;
  virtual Result<void> close_data_channel(std::uint16_t channel_id) = 0;
};

// The transport views the transport objects read.
class TransportPort {
 public:
  virtual ~TransportPort() = default;

  virtual stack::IceTransportView ice_transport() const = 0;
  virtual stack::DtlsTransportView dtls_transport() const = 0;
  // None until data channels are negotiated.
  virtual std::optional<stack::SctpTransportView> sctp_transport() const = 0;
};

// One stack seen through every port; all of them are used under one lock.
struct StackPorts {
  std::unique_ptr<StackPump> pump;
  std::unique_ptr<SessionPort> session;
  std::unique_ptr<TransceiverPort> transceivers;
  std::unique_ptr<SenderPort> senders;
  std::unique_ptr<ReceiverPort> receivers;
  std::unique_ptr<DataChannelPort> data_channels;
  std::unique_ptr<TransportPort> transports;
};

StackPorts make_stack_ports(std::unique_ptr<stack::Stack> stack);

}  // namespace zelko::webrtc::peer_connection

#pragma once
// The sans-I/O WebRTC protocol stack of one peer connection: JSEP and SDP,
// one ICE agent, DTLS 1.2 with SRTP keying, SRTP/SRTCP, the interceptor chain
// and the transceivers. Time is handed in (the stack's clock is the latest
// instant it was given, never earlier); datagrams leave through poll_write,
// news through poll_event, received media through poll_media, and
// handle_timeout is due at poll_timeout. Not thread-safe: the caller locks.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ice/candidate.hpp"
#include "interceptor/interceptor.hpp"
#include "stack/codec.hpp"
#include "stack/config.hpp"
#include "stack/data_channel.hpp"
#include "stack/data_channel_set.hpp"
#include "stack/data_channel_types.hpp"
#include "stack/event.hpp"
#include "stack/ice_candidate_init.hpp"
#include "stack/session_description.hpp"
#include "stack/states.hpp"
#include "stack/stats.hpp"
#include "stack/track.hpp"
#include "stack/transceiver.hpp"
#include "wire/datagram.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::stack {

using StackDatagram = wire::StampedDatagram;
// What handle_read takes: the bytes stay the caller's, the stack copies what it keeps.
using StackDatagramView = wire::DatagramView;

// Error texts callers test for.
inline constexpr std::string_view kConnectionClosed = "connection closed";
inline constexpr std::string_view kTransceiverNotExisted = "RTPTransceiver not existed";
inline constexpr std::string_view kDtlsTransportNotExisted = "DTLSTransport not existed";
inline constexpr std::string_view kSctpTransportNotExisted = "SCTPTransport not existed";
inline constexpr std::string_view kInvalidSignalingTransition = "invalid proposed signaling state transition";
inline constexpr std::string_view kNotSameKind = "new track must be of the same kind as previous";
inline constexpr std::string_view kUnsupportedCodec = "unsupported codec type by this transceiver";

struct RTCOfferOptions {
  bool ice_restart = false;
};
struct RTCAnswerOptions {};

struct IceTransportView {
  RTCIceRole role = RTCIceRole::Unspecified;
  RTCIceConnectionState state = RTCIceConnectionState::New;
  RTCIceGatheringState gathering_state = RTCIceGatheringState::New;
  std::vector<ice::Candidate> local_candidates;
  std::vector<ice::Candidate> remote_candidates;
  std::optional<std::pair<ice::Candidate, ice::Candidate>> selected_pair;  // local, remote
  IceCredentials local_parameters;
  // Absent without remote credentials, or when both are empty.
  std::optional<IceCredentials> remote_parameters;
};

struct DtlsTransportView {
  RTCDtlsTransportState state = RTCDtlsTransportState::New;
  std::vector<std::vector<std::uint8_t>> remote_certificates;  // DER, peer's first
};

struct SctpTransportView {
  SctpTransportState state = SctpTransportState::Connecting;
  // The largest message the peer takes (all ones: any size); none before SCTP starts.
  std::optional<std::uint32_t> max_message_size;
  // Streams of the association; none until it is up.
  std::optional<std::uint16_t> max_channels;
};

// The transports' identifiers as the transport objects carry them.
inline constexpr std::string_view kIceTransportId = "RTCIceTransport_0";
inline constexpr std::string_view kDtlsTransportId = "RTCDtlsTransport_0";
inline constexpr std::string_view kSctpTransportId = "RTCSctpTransport_0";

class Stack {
 public:
  // Makes the ICE agent, the certificate (self-signed ECDSA P-256) and the
  // interceptor chain; fails only when one of those cannot be made.
  static Result<std::unique_ptr<Stack>> create(Instant now, StackConfig config);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Configuration.
  const RTCConfiguration& get_configuration() const;
  // Every ICE server must parse (RTCIceServer::parse_urls); takes effect at the
  // next gathering.
  Result<void> set_configuration(RTCConfiguration configuration);
  const StackSettings& settings() const;
  // "sha-256 AB:CD:..." of our certificate, as our descriptions carry it.
  std::string local_fingerprint() const;

  // JSEP.
  Result<RTCSessionDescription> create_offer(std::optional<RTCOfferOptions> options);
  Result<RTCSessionDescription> create_answer(std::optional<RTCAnswerOptions> options);
  Result<void> set_local_description(Instant now, RTCSessionDescription description);
  Result<void> set_remote_description(Instant now, RTCSessionDescription description);
  // Local copies carry the candidates gathered so far (and end-of-candidates once given).
  std::optional<RTCSessionDescription> local_description() const;
  std::optional<RTCSessionDescription> current_local_description() const;
  std::optional<RTCSessionDescription> pending_local_description() const;
  std::optional<RTCSessionDescription> remote_description() const;
  std::optional<RTCSessionDescription> current_remote_description() const;
  std::optional<RTCSessionDescription> pending_remote_description() const;
  CanTrickle can_trickle_ice_candidates() const;
  // The next offer restarts ICE (new local credentials).
  void restart_ice();
  RTCSignalingState signaling_state() const;
  RTCIceConnectionState ice_connection_state() const;
  RTCIceGatheringState ice_gathering_state() const;
  RTCPeerConnectionState connection_state() const;

  // Candidates. An empty candidate text is the end of candidates; a local
  // candidate already known is accepted silently.
  Result<void> add_local_candidate(const RTCIceCandidateInit& candidate);
  Result<void> add_remote_candidate(const RTCIceCandidateInit& candidate);

  // Transceivers, by index in the list.
  std::size_t transceiver_count() const;
  const TransceiverState* transceiver(std::size_t index) const;
  Result<RTCRtpSenderId> add_track(TrackDescription track);
  Result<std::size_t> add_transceiver_from_track(TrackDescription track, RTCRtpTransceiverInit init);
  Result<std::size_t> add_transceiver_from_kind(MediaKind kind, RTCRtpTransceiverInit init);
  Result<void> remove_track(RTCRtpSenderId sender);
  Result<void> set_direction(std::size_t index, RTCRtpTransceiverDirection direction);
  Result<void> stop_transceiver(std::size_t index);
  Result<void> set_codec_preferences(std::size_t index, std::vector<RTCRtpCodecParameters> codecs);

  // Senders: exist while the index is in the list, the direction sends and the
  // transceiver has a sender. Receivers likewise for receiving.
  bool has_sender(RTCRtpSenderId sender) const;
  bool has_receiver(RTCRtpReceiverId receiver) const;
  std::optional<RTCRtpCapabilities> get_capabilities(MediaKind kind) const;
  Result<RTCRtpSendParameters> get_send_parameters(RTCRtpSenderId sender) const;
  Result<void> set_send_parameters(RTCRtpSenderId sender, RTCRtpSendParameters parameters);
  Result<void> replace_track(RTCRtpSenderId sender, std::optional<TrackDescription> track);
  Result<void> set_streams(RTCRtpSenderId sender, std::vector<std::string> stream_ids);
  // Interceptor chain, then SRTP, then the outbound queue.
  Result<void> write_rtp(RTCRtpSenderId sender, Instant now, wire::RtpPacket packet);
  Result<void> write_rtcp(RTCRtpSenderId sender, Instant now, interceptor::RtcpList packets);
  Result<RTCRtpReceiveParameters> get_receive_parameters(RTCRtpReceiverId receiver) const;
  Result<std::vector<RTCRtpContributingSource>> get_contributing_sources(RTCRtpReceiverId receiver) const;
  Result<std::vector<RTCRtpSynchronizationSource>> get_synchronization_sources(
      RTCRtpReceiverId receiver) const;
  Result<void> write_receiver_rtcp(RTCRtpReceiverId receiver, Instant now, interceptor::RtcpList packets);

  // Transports. The ICE and DTLS views exist once a transceiver has a transport;
  // the SCTP transport is absent until data channels are negotiated.
  IceTransportView ice_transport() const;
  DtlsTransportView dtls_transport() const;
  bool has_sctp_transport() const;
  std::optional<SctpTransportView> sctp_transport() const;

  // Data channels, by the stack's 16-bit channel id (not the SCTP stream id: a
  // channel made before the DTLS role is known has none yet). The first
  // channel asks for negotiation; SCTP starts once DTLS is connected and an
  // application section is negotiated. Remote channels are announced by a
  // DataChannel event of kind 0 (open); kinds are DataChannelEventKind's.
  Result<std::uint16_t> create_data_channel(std::string label, RTCDataChannelInit options);
  bool has_data_channel(std::uint16_t channel_id) const;
  // A copy of the channel's record; none once the stack forgot the channel.
  std::optional<DataChannelInfo> data_channel(std::uint16_t channel_id) const;
  // Errors: "data channel closed", "data channel is not open yet",
  // "outbound packet larger than maximum message size".
  Result<void> send_data_channel(std::uint16_t channel_id, bool is_string,
                                 std::span<const std::uint8_t> data);
  Result<void> set_data_channel_threshold(std::uint16_t channel_id, DataChannelThreshold which,
                                          std::uint32_t value);
  // Resets the channel's stream; its close event follows when both sides are done.
  Result<void> close_data_channel(std::uint16_t channel_id);

  // The pump.
  // First-byte demultiplexing: STUN to the ICE agent, DTLS to the handshake,
  // SRTP/SRTCP unprotected and passed through the interceptors to poll_media.
  // A datagram that is dropped (unknown, unauthentic, replayed) is no error.
  // The datagram's bytes are only read, never kept: media is decrypted into
  // the stack's own buffers.
  Result<void> handle_read(const StackDatagramView& datagram);
  std::optional<StackDatagram> poll_write();
  std::optional<StackEvent> poll_event();
  // Whether poll_event has an event to give, without taking it.
  bool has_events() const;
  // RTP packets and RTCP lists (never data-channel messages).
  std::optional<MediaMessage> poll_media();
  // Data-channel messages, in their own queue.
  std::optional<DataChannelMessage> poll_data_channel_message();
  std::optional<Instant> poll_timeout() const;
  // Errors only for a state the connection cannot go on from.
  Result<void> handle_timeout(Instant now);
  // The stack's clock: the latest instant handed in.
  Instant now() const;

  StatsReport get_stats(Instant now, std::optional<StatsSelector> selector) const;

  // Idempotent: the first call closes the ICE agent, DTLS and the chain and
  // moves every state to closed; later calls succeed and do nothing. Afterwards
  // every operation that changes something answers "connection closed".
  Result<void> close();
  bool is_closed() const;

  struct Impl;

 private:
  explicit Stack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelko::stack

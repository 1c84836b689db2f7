#pragma once
// Track, sender and receiver records: what a local track tells the stack, what
// the stack knows of a remote track, and the parameters a sender negotiated.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stack/codec.hpp"
#include "stack/states.hpp"
#include "wire/instant.hpp"

namespace zelko::stack {

// A sender or a receiver, named by its transceiver's index in the stack's list.
struct RTCRtpSenderId {
  std::uint64_t index = 0;
  std::string debug_text() const;  // "RTCRtpSenderId(3)"
  bool operator==(const RTCRtpSenderId&) const = default;
  auto operator<=>(const RTCRtpSenderId&) const = default;
};
struct RTCRtpReceiverId {
  std::uint64_t index = 0;
  std::string debug_text() const;  // "RTCRtpReceiverId(3)"
  bool operator==(const RTCRtpReceiverId&) const = default;
  auto operator<=>(const RTCRtpReceiverId&) const = default;
};

enum class TrackReadyState : std::uint8_t { Unspecified = 0, Live = 1, Ended = 2 };

// Media-capture records, carried whole; audio tracks here leave them empty.
struct MediaTrackCapabilities {
  std::vector<std::uint32_t> sample_rates;
  std::vector<std::uint16_t> channel_counts;
  bool operator==(const MediaTrackCapabilities&) const = default;
};
struct MediaTrackConstraints {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channel_count;
  bool operator==(const MediaTrackConstraints&) const = default;
};
struct MediaTrackSettings {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channel_count;
  bool operator==(const MediaTrackSettings&) const = default;
};

// One RTP stream of a track.
struct TrackCoding {
  std::string rid;  // empty when none
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint32_t> rtx_ssrc;
  std::optional<std::uint32_t> fec_ssrc;
  RTCRtpCodecCapability codec;
  bool operator==(const TrackCoding&) const = default;
};

struct TrackDescription {
  std::string stream_id;
  std::string track_id;
  std::string label;
  MediaKind kind = MediaKind::Unspecified;
  std::vector<TrackCoding> codings;
  bool enabled = true;
  bool muted = false;
  TrackReadyState ready_state = TrackReadyState::Live;
  MediaTrackCapabilities capabilities;
  MediaTrackConstraints constraints;
  MediaTrackSettings settings;

  // The stack's description builder: enabled, not muted, live.
  static TrackDescription make(std::string stream_id, std::string track_id, std::string label, MediaKind kind,
                               std::vector<TrackCoding> codings);
  std::vector<std::uint32_t> ssrcs() const;
  bool operator==(const TrackDescription&) const = default;
};

// What an open track event carries.
struct RTCTrackEventInit {
  RTCRtpReceiverId receiver_id;
  std::string track_id;
  std::vector<std::string> stream_ids;
  std::uint32_t ssrc = 0;
  std::optional<std::string> rid;
  bool operator==(const RTCTrackEventInit&) const = default;
};

struct RTCRtpCodingParameters {
  std::string rid;
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;
  std::uint8_t payload_type = 0;
  bool operator==(const RTCRtpCodingParameters&) const = default;
};

struct RTCRtpEncodingParameters {
  RTCRtpCodingParameters coding;
  bool active = true;
  std::optional<std::uint32_t> max_bitrate;
  bool operator==(const RTCRtpEncodingParameters&) const = default;
};

// The codecs and extensions negotiated for a transceiver (before negotiation:
// those the media engine offers for its kind).
struct RTCRtpParameters {
  std::vector<RTCRtpHeaderExtensionParameters> header_extensions;
  std::vector<RTCRtpCodecParameters> codecs;
  bool operator==(const RTCRtpParameters&) const = default;
};

struct RTCRtpSendParameters {
  RTCRtpParameters rtp_parameters;
  std::string transaction_id;
  std::vector<RTCRtpEncodingParameters> encodings;
  bool operator==(const RTCRtpSendParameters&) const = default;
};

struct RTCRtpReceiveParameters {
  RTCRtpParameters rtp_parameters;
  std::vector<RTCRtpCodingParameters> encodings;
  bool operator==(const RTCRtpReceiveParameters&) const = default;
};

// A contributing or synchronization source the receiver has heard from.
struct RTCRtpContributingSource {
  wire::Instant timestamp;
  std::uint32_t source = 0;
  std::optional<double> audio_level;  // 0..1, from the audio-level extension when negotiated
  std::uint32_t rtp_timestamp = 0;
  bool operator==(const RTCRtpContributingSource&) const = default;
};
using RTCRtpSynchronizationSource = RTCRtpContributingSource;

struct RTCRtpTransceiverInit {
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::Sendrecv;
  std::vector<std::string> stream_ids;
  std::vector<RTCRtpEncodingParameters> send_encodings;
};

}  // namespace zelko::stack

#pragma once
// The stack's transceiver records, read through Stack::transceiver; changed
// only through the Stack's operations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stack/codec.hpp"
#include "stack/states.hpp"
#include "stack/track.hpp"

namespace zelko::stack {

struct SenderState {
  std::optional<TrackDescription> track;  // none after remove_track
  std::vector<std::string> stream_ids;
  std::uint32_t ssrc = 0;  // the track's first coding's SSRC, else one the stack chose
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
};

struct ReceiverState {
  TrackDescription track;  // ids and codings from the remote description (msid, a=ssrc)
  std::vector<RTCRtpContributingSource> contributing_sources;
  std::vector<RTCRtpSynchronizationSource> synchronization_sources;
  bool open = false;               // its open event was given
  std::size_t opened_streams = 0;  // streams whose open event was given
};

struct TransceiverState {
  std::optional<std::string> mid;
  MediaKind kind = MediaKind::Unspecified;
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::Sendrecv;
  RTCRtpTransceiverDirection current_direction = RTCRtpTransceiverDirection::Unspecified;
  bool stopped = false;
  std::vector<RTCRtpCodecParameters> codec_preferences;
  // Negotiated: the codecs both sides share, ours in payload-type order of the
  // remote side's numbering when it offered.
  std::vector<RTCRtpCodecParameters> negotiated_codecs;
  std::vector<RTCRtpHeaderExtensionParameters> negotiated_extensions;
  std::optional<SenderState> sender;
  std::optional<ReceiverState> receiver;
  // Set once a description with this transceiver's m-section has been applied on
  // both sides: it then rides the BUNDLE transport.
  bool has_transport = false;
  // An m-section we answered rejected (port 0) or that a remote answer rejected.
  bool rejected = false;
};

}  // namespace zelko::stack

#pragma once
// What a remote session description says, read once from its SDP: per media
// section the mid, kind, direction, codecs, extensions, ICE and DTLS
// parameters, candidates and the sender's stream and SSRCs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stack/codec.hpp"
#include "stack/dtls.hpp"
#include "stack/sdp.hpp"
#include "stack/session_description.hpp"
#include "stack/states.hpp"

namespace zelko::stack {

struct RemoteSsrc {
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;  // a=ssrc-group:FID
  std::string cname;
  std::string stream_id;  // from a=ssrc:<n> msid:
  std::string track_id;
};

struct RemoteMedia {
  std::string mid;
  std::string media;  // "audio", "video", "application", ...
  MediaKind kind = MediaKind::Unspecified;
  bool rejected = false;  // port 0
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::Sendrecv;
  std::vector<RTCRtpCodecParameters> codecs;  // in the section's format order
  std::vector<RTCRtpHeaderExtensionParameters> extensions;
  std::optional<IceCredentials> ice;
  std::vector<RemoteFingerprint> fingerprints;
  std::optional<DtlsRole> setup;  // Auto for actpass
  bool rtcp_mux = false;
  std::vector<std::string> candidates;  // attribute values after "candidate:"
  bool end_of_candidates = false;
  std::string stream_id;  // a=msid
  std::string track_id;
  std::vector<RemoteSsrc> ssrcs;
  // Data channels: an m=application section of UDP/DTLS/SCTP webrtc-datachannel.
  bool data_channel = false;
  // The older form: "DTLS/SCTP <port>" with a=sctpmap; answered in kind.
  bool legacy_sctp = false;
  std::uint16_t sctp_port = 5000;
  std::uint32_t max_message_size = 65536;  // 0: any size
};

struct RemoteSession {
  std::vector<RemoteMedia> media;
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  bool ice_lite = false;
  bool trickle = false;
  // The credentials the description uses (session level, else first active section).
  std::optional<IceCredentials> ice;
};

// Refuses a text that does not parse, an RTP section without rtcp-mux, an
// active section without ICE credentials, a malformed a=fingerprint, and a
// description whose DTLS transport has no fingerprint of a hash it can check.
Result<RemoteSession> read_remote_description(std::string_view sdp_text);

}  // namespace zelko::stack

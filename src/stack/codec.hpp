#pragma once
// Codec records and the media engine: the codecs and header extensions a
// connection may negotiate, per media kind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelko::stack {

enum class MediaKind : std::uint8_t { Unspecified = 0, Audio = 1, Video = 2 };
// "audio", "video"; "unspecified" for 0.
std::string_view display_text(MediaKind k);
MediaKind media_kind_from_text(std::string_view word);

struct RTCPFeedback {
  std::string typ;        // "nack", "transport-cc", "ccm", ...
  std::string parameter;  // "pli", "fir" or empty
  bool operator==(const RTCPFeedback&) const = default;
};

struct RTCRtpCodecCapability {
  std::string mime_type;  // "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;  // "minptime=10;useinbandfec=1"
  std::vector<RTCPFeedback> rtcp_feedback;
  bool operator==(const RTCRtpCodecCapability&) const = default;
};

struct RTCRtpCodecParameters {
  RTCRtpCodecCapability capability;
  std::uint8_t payload_type = 0;
  std::string stats_id;
  bool operator==(const RTCRtpCodecParameters&) const = default;
};

struct RTCRtpHeaderExtensionCapability {
  std::string uri;
  bool operator==(const RTCRtpHeaderExtensionCapability&) const = default;
};

struct RTCRtpHeaderExtensionParameters {
  std::string uri;
  std::uint8_t id = 0;
  bool operator==(const RTCRtpHeaderExtensionParameters&) const = default;
};

struct RTCRtpCapabilities {
  std::vector<RTCRtpCodecCapability> codecs;
  std::vector<RTCRtpHeaderExtensionCapability> header_extensions;
};

// How well a codec matches one of the engine: by MIME type (case-insensitive),
// clock rate, channels and, for codecs that need it, the fmtp line.
enum class CodecMatch : std::uint8_t { None = 0, Partial = 1, Exact = 2 };
CodecMatch match_codec(const RTCRtpCodecCapability& wanted, const RTCRtpCodecCapability& have);

// Codecs both sides have, ours in our order with the remote payload types.
std::vector<RTCRtpCodecParameters> match_codecs(const std::vector<RTCRtpCodecParameters>& ours,
                                                const std::vector<RTCRtpCodecParameters>& theirs);

class MediaEngine {
 public:
  // A payload type already registered for the kind is refused.
  Result<void> register_codec(RTCRtpCodecParameters codec, MediaKind kind);
  // Ids are handed out from 1 upward in registration order; a URI registered
  // twice keeps its id and gains the kind.
  Result<void> register_header_extension(RTCRtpHeaderExtensionCapability extension, MediaKind kind);
  // Adds the feedback to every codec of the kind registered so far.
  void register_feedback(RTCPFeedback feedback, MediaKind kind);

  const std::vector<RTCRtpCodecParameters>& codecs(MediaKind kind) const;
  std::vector<RTCRtpHeaderExtensionParameters> header_extensions(MediaKind kind) const;
  RTCRtpCapabilities capabilities(MediaKind kind) const;

 private:
  struct Extension {
    RTCRtpHeaderExtensionParameters parameters;
    bool audio = false;
    bool video = false;
  };
  std::vector<RTCRtpCodecParameters> audio_;
  std::vector<RTCRtpCodecParameters> video_;
  std::vector<Extension> extensions_;
};

}  // namespace zelko::stack

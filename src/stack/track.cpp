/*
 * Formats sender and receiver ids as text, builds a track description from its parts and collects
 * the SSRCs of its codings.
 */
#include "stack/track.hpp"

#include <fmt/format.h>

namespace zelko::stack {

std::string RTCRtpSenderId::debug_text() const { return fmt::format("RTCRtpSenderId({})", index); }
std::string RTCRtpReceiverId::debug_text() const { return fmt::format("RTCRtpReceiverId({})", index); }

TrackDescription TrackDescription::make(std::string stream_id, std::string track_id, std::string label,
                                        MediaKind kind, std::vector<TrackCoding> codings) {
  TrackDescription d;
  d.stream_id = std::move(stream_id);
  d.track_id = std::move(track_id);
  d.label = std::move(label);
  d.kind = kind;
  d.codings = std::move(codings);
  return d;
}

// Codings without an ssrc are skipped, so positions need not match those in codings; rtx_ssrc and
// fec_ssrc are not included.
std::vector<std::uint32_t> TrackDescription::ssrcs() const {
  std::vector<std::uint32_t> out;
  for (const auto& c : codings) {
    if (c.ssrc) out.push_back(*c.ssrc);
  }
  return out;
}

}  // namespace zelko::stack

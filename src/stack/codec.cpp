/*
 * Keeps the codecs and header extensions an endpoint supports, and works out which codecs two
 * sides share. MediaEngine holds separate audio and video codec lists in order of registration,
 * and one extension list with a flag per kind. Feedback is added to codecs already present, so
 * register_feedback has to come after the register_codec calls it should affect. match_codecs is
 * independent of the engine: it compares two lists through match_codec and builds a new one.
 */
#include "stack/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace zelko::stack {

namespace {

// Sizes are compared first because std::equal reads as many characters from b as a has. The casts
// are needed since tolower is undefined for negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Channel counts of 0 and 1 are the same thing: a mono codec.
std::uint16_t effective_channels(std::uint16_t c) { return c == 0 ? 1 : c; }

}  // namespace

std::string_view display_text(MediaKind k) {
  switch (k) {
    case MediaKind::Audio:
      return "audio";
    case MediaKind::Video:
      return "video";
    case MediaKind::Unspecified:
      break;
  }
  return "unspecified";
}

// Case matters here: "Audio" gives Unspecified.
MediaKind media_kind_from_text(std::string_view word) {
  if (word == "audio") return MediaKind::Audio;
  if (word == "video") return MediaKind::Video;
  return MediaKind::Unspecified;
}

// Type, clock rate and channels must agree for any match; the format line only separates Exact
// from Partial. It is compared as plain text, so the same parameters in another order count as
// Partial.
CodecMatch match_codec(const RTCRtpCodecCapability& wanted, const RTCRtpCodecCapability& have) {
  if (!equal_ignoring_case(wanted.mime_type, have.mime_type) || wanted.clock_rate != have.clock_rate ||
      effective_channels(wanted.channels) != effective_channels(have.channels)) {
    return CodecMatch::None;
  }
  return wanted.sdp_fmtp_line == have.sdp_fmtp_line ? CodecMatch::Exact : CodecMatch::Partial;
}

Result<void> MediaEngine::register_codec(RTCRtpCodecParameters codec, MediaKind kind) {
  if (kind != MediaKind::Audio && kind != MediaKind::Video) return fail("codec of an unknown media kind");
  // An RTP payload type has seven bits.
  if (codec.payload_type > 127) return fail(fmt::format("payload type {} out of range", codec.payload_type));
  auto& list = kind == MediaKind::Audio ? audio_ : video_;
  // Only the list of the same kind is searched, so one number may stand once in audio and once in
  // video.
  for (const auto& c : list) {
    if (c.payload_type == codec.payload_type) {
      return fail(fmt::format("payload type {} already registered", codec.payload_type));
    }
  }
  list.push_back(std::move(codec));
  return {};
}

Result<void> MediaEngine::register_header_extension(RTCRtpHeaderExtensionCapability extension,
                                                    MediaKind kind) {
  if (kind != MediaKind::Audio && kind != MediaKind::Video)
    return fail("header extension of an unknown media kind");
  // A known URI only gains the flag for the other kind and keeps its id. This comes before the
  // limit check, so a full list still accepts a second kind.
  for (auto& e : extensions_) {
    if (e.parameters.uri == extension.uri) {
      (kind == MediaKind::Audio ? e.audio : e.video) = true;
      return {};
    }
  }
  // The one-byte form of RTP header extensions has ids 1 to 14. Ids are given as size plus one:
  // the first entry gets 1, the fourteenth 14.
  if (extensions_.size() >= 14) return fail("too many header extensions");
  Extension e;
  e.parameters.uri = std::move(extension.uri);
  e.parameters.id = static_cast<std::uint8_t>(extensions_.size() + 1);
  (kind == MediaKind::Audio ? e.audio : e.video) = true;
  extensions_.push_back(std::move(e));
  return {};
}

void MediaEngine::register_feedback(RTCPFeedback feedback, MediaKind kind) {
  auto& list = kind == MediaKind::Audio ? audio_ : video_;
  // For an unspecified kind the reference above points at video_, so this check must stay ahead of
  // the loop.
  if (kind != MediaKind::Audio && kind != MediaKind::Video) return;
  for (auto& c : list) {
    auto& fb = c.capability.rtcp_feedback;
    if (std::find(fb.begin(), fb.end(), feedback) == fb.end()) fb.push_back(feedback);
  }
}

const std::vector<RTCRtpCodecParameters>& MediaEngine::codecs(MediaKind kind) const {
  // Static, so that the returned reference stays valid for a kind without a list.
  static const std::vector<RTCRtpCodecParameters> none;
  if (kind == MediaKind::Audio) return audio_;
  if (kind == MediaKind::Video) return video_;
  return none;
}

// Ids are those of the shared list, so one kind may show gaps: with id 1 for audio alone and id 2
// for video alone, the video list starts at 2.
std::vector<RTCRtpHeaderExtensionParameters> MediaEngine::header_extensions(MediaKind kind) const {
  std::vector<RTCRtpHeaderExtensionParameters> out;
  for (const auto& e : extensions_) {
    if ((kind == MediaKind::Audio && e.audio) || (kind == MediaKind::Video && e.video))
      out.push_back(e.parameters);
  }
  return out;
}

RTCRtpCapabilities MediaEngine::capabilities(MediaKind kind) const {
  RTCRtpCapabilities caps;
  for (const auto& c : codecs(kind)) caps.codecs.push_back(c.capability);
  for (const auto& e : header_extensions(kind)) caps.header_extensions.push_back({e.uri});
  return caps;
}

namespace {

bool is_red(const RTCRtpCodecCapability& c) {
  std::string m = c.mime_type;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return m == "audio/red";
}

}  // namespace

// The result follows the order of ours and takes payload types from theirs. If ours has a codec as
// 111 and theirs has it as 96, the entry is our codec numbered 96. Codecs without a counterpart
// are dropped.
std::vector<RTCRtpCodecParameters> match_codecs(const std::vector<RTCRtpCodecParameters>& ours,
                                                const std::vector<RTCRtpCodecParameters>& theirs) {
  std::vector<RTCRtpCodecParameters> out;
  // Payload types of theirs already taken, so two of our codecs cannot end up sharing one number.
  std::set<std::uint8_t> used;
  for (const auto& o : ours) {
    const RTCRtpCodecParameters* best = nullptr;
    for (const auto& t : theirs) {
      if (used.contains(t.payload_type)) continue;
      auto m = match_codec(o.capability, t.capability);
      if (m == CodecMatch::Exact) {
        best = &t;
        break;
      }
      // The first partial match is remembered while the search goes on, since a later exact one is
      // preferred.
      if (m == CodecMatch::Partial && !best) best = &t;
    }
    if (!best) continue;
    // Our format line is kept even after a partial match.
    RTCRtpCodecParameters c = o;
    c.payload_type = best->payload_type;
    std::vector<RTCPFeedback> fb;
    // Feedback is kept only when both sides list it, in our order.
    for (const auto& f : o.capability.rtcp_feedback) {
      const auto& tf = best->capability.rtcp_feedback;
      if (std::find(tf.begin(), tf.end(), f) != tf.end()) fb.push_back(f);
    }
    c.capability.rtcp_feedback = std::move(fb);
    used.insert(best->payload_type);
    out.push_back(std::move(c));
  }
  // Redundant audio names the payload type it carries: follow the renumbering.
  for (auto& c : out) {
    if (!is_red(c.capability)) continue;
    for (const auto& o : ours) {
      if (is_red(o.capability) || o.capability.mime_type.empty()) continue;
      auto inner = std::to_string(o.payload_type);
      // Only the form with the same number twice is followed. If our audio codec is 111 and became
      // 96, "111/111" turns into "96/96"; other lines stay as they are.
      if (c.capability.sdp_fmtp_line != inner + "/" + inner) continue;
      for (const auto& n : out) {
        if (n.capability.mime_type == o.capability.mime_type && !is_red(n.capability)) {
          auto pt = std::to_string(n.payload_type);
          c.capability.sdp_fmtp_line = pt + "/" + pt;
        }
      }
    }
  }
  // A redundancy codec without the codec it carries is of no use.
  std::erase_if(out, [&](const RTCRtpCodecParameters& c) {
    if (!is_red(c.capability)) return false;
    auto slash = c.capability.sdp_fmtp_line.find('/');
    auto inner = c.capability.sdp_fmtp_line.substr(0, slash);
    return std::none_of(out.begin(), out.end(), [&](const RTCRtpCodecParameters& n) {
      return std::to_string(n.payload_type) == inner;
    });
  });
  return out;
}

}  // namespace zelko::stack

/*
 * Turns SDP text into a RemoteSession in one pass over the media sections, followed by two checks
 * across them. Session-level ICE credentials, fingerprints and setup are read first, because a
 * section without its own takes those. The helpers split attribute values into words and numbers
 * and mostly skip what they cannot read, while a bad fingerprint, a missing rtcp-mux or absent
 * credentials end the whole read with an error. Codecs and SSRCs are read only for sections of a
 * known media kind, and SCTP settings only for the data channel media type.
 */
#include "stack/remote_description.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "stack/sctp_sdp.hpp"

namespace zelko::stack {

namespace {

// Runs of spaces and tabs count as one separator, so "a  b" gives two words and blank text gives
// none. The words are views into the text, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text has to be one number that fits T: "12a", " 5" and the empty text give nothing,
// and so does "70000" for a 16-bit T.
template <class T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Bytes of digest for the hashes the DTLS check knows; others are skipped, as a
// peer may list one we cannot compute beside one we can.
std::optional<std::size_t> digest_bytes(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return std::nullopt;
}

// Upper or lower case hex pairs joined by single colons.
bool well_formed_digest(std::string_view value, std::size_t bytes) {
  // Each byte takes two digits and a colon, except the last, which has no colon: 32 bytes make 32
  // * 3 - 1 = 95 characters.
  if (value.size() != bytes * 3 - 1) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Colons belong at indexes 2, 5, 8 and so on; the other positions must be hex digits.
    const bool colon = i % 3 == 2;
    if (colon ? value[i] != ':' : !std::isxdigit(static_cast<unsigned char>(value[i]))) return false;
  }
  return true;
}

// A fingerprint line we cannot read is refused here, not at the handshake.
Result<std::vector<RemoteFingerprint>> fingerprints_of(const sdp::AttributeList& attributes) {
  std::vector<RemoteFingerprint> out;
  for (auto v : attributes.values("fingerprint")) {
    auto w = words(v);
    if (w.size() != 2) return fail("a=fingerprint is not a hash name and a digest");
    auto algorithm = lower(w[0]);
    auto bytes = digest_bytes(algorithm);
    // The hash name is judged before the digest, so an unknown hash is skipped whatever its digest
    // looks like.
    if (!bytes) continue;
    if (!well_formed_digest(w[1], *bytes))
      return fail(fmt::format("a=fingerprint has a malformed {} digest", algorithm));
    out.push_back({std::move(algorithm), std::string(w[1])});
  }
  return out;
}

// The role is the peer's own: "active" means the peer is the DTLS client. Nothing is returned when
// the attribute is missing, which lets the caller fall back to the session's value; Auto would
// hide that difference.
std::optional<DtlsRole> setup_of(const sdp::AttributeList& attributes) {
  auto v = attributes.value("setup");
  if (!v) return std::nullopt;
  if (*v == "active") return DtlsRole::Client;
  if (*v == "passive") return DtlsRole::Server;
  return DtlsRole::Auto;  // actpass (holdconn is treated alike)
}

bool has_trickle(const sdp::AttributeList& attributes) {
  for (auto v : attributes.values("ice-options")) {
    for (auto w : words(v)) {
      if (w == "trickle") return true;
    }
  }
  return false;
}

std::optional<IceCredentials> credentials_of(const sdp::AttributeList& attributes) {
  auto u = attributes.value("ice-ufrag");
  auto p = attributes.value("ice-pwd");
  // A fragment without a password, or the reverse, counts as no credentials, so halves from
  // section and session are never mixed.
  if (!u || !p) return std::nullopt;
  return IceCredentials{std::string(*u), std::string(*p)};
}

void read_codecs(const sdp::MediaSection& m, RemoteMedia& out) {
  // Maps a payload type to its index in out.codecs. The indexes hold because nothing is erased
  // until all attributes are read. A payload type listed twice maps to its last entry; the earlier
  // one gets no rtpmap and is dropped at the end.
  std::map<int, std::size_t> at;
  for (const auto& f : m.formats) {
    auto pt = number<int>(f);
    if (!pt || *pt < 0 || *pt > 127) continue;
    at[*pt] = out.codecs.size();
    RTCRtpCodecParameters c;
    c.payload_type = static_cast<std::uint8_t>(*pt);
    out.codecs.push_back(std::move(c));
  }
  for (const auto& a : m.attributes.items) {
    if (!a.value) continue;
    const auto& v = *a.value;
    auto space = v.find(' ');
    if (space == std::string::npos) continue;
    auto pt_text = std::string_view(v).substr(0, space);
    auto rest = std::string_view(v).substr(space + 1);
    // The wildcard reaches all codecs even if their rtpmap lines come later, since the entries
    // were made from the format list.
    if (a.key == "rtcp-fb" && pt_text == "*") {
      auto w = words(rest);
      if (w.empty()) continue;
      for (auto& c : out.codecs)
        c.capability.rtcp_feedback.push_back({std::string(w[0]), w.size() > 1 ? std::string(w[1]) : ""});
      continue;
    }
    auto pt = number<int>(pt_text);
    // Attributes for a payload type that the format list does not name are ignored.
    if (!pt || !at.contains(*pt)) continue;
    auto& c = out.codecs[at[*pt]].capability;
    if (a.key == "rtpmap") {
      // name/clock[/channels]
      auto first = rest.find('/');
      // In an audio section, "opus/48000/2" gives the type "audio/opus", clock rate 48000 and 2
      // channels. The channel part is cut off first, so that the clock text is a bare number.
      if (first == std::string_view::npos) continue;
      c.mime_type = fmt::format("{}/{}", m.media, rest.substr(0, first));
      auto clock = rest.substr(first + 1);
      auto second = clock.find('/');
      if (second != std::string_view::npos) {
        // A channel count or clock rate that cannot be read becomes 0; the codec is kept.
        c.channels = number<std::uint16_t>(clock.substr(second + 1)).value_or(0);
        clock = clock.substr(0, second);
      }
      c.clock_rate = number<std::uint32_t>(clock).value_or(0);
    } else if (a.key == "fmtp") {
      c.sdp_fmtp_line = std::string(rest);
    } else if (a.key == "rtcp-fb") {
      auto w = words(rest);
      if (w.empty()) continue;
      c.rtcp_feedback.push_back({std::string(w[0]), w.size() > 1 ? std::string(w[1]) : ""});
    }
  }
  // Static payload types without rtpmap are of no use to this stack.
  std::erase_if(out.codecs, [](const RTCRtpCodecParameters& c) { return c.capability.mime_type.empty(); });
}

void read_ssrcs(const sdp::MediaSection& m, RemoteMedia& out) {
  // Groups are read before the ssrc lines, so retransmission SSRCs are known whatever the order in
  // the text. With "FID 1111 2222", 2222 becomes the rtx_ssrc of 1111 and gets no entry of its
  // own.
  std::vector<std::uint32_t> rtx;
  std::map<std::uint32_t, std::uint32_t> rtx_of;
  for (auto v : m.attributes.values("ssrc-group")) {
    auto w = words(v);
    if (w.size() == 3 && w[0] == "FID") {
      auto a = number<std::uint32_t>(w[1]);
      auto b = number<std::uint32_t>(w[2]);
      if (a && b) {
        rtx_of[*a] = *b;
        rtx.push_back(*b);
      }
    }
  }
  for (auto v : m.attributes.values("ssrc")) {
    auto space = v.find(' ');
    auto ssrc = number<std::uint32_t>(v.substr(0, space));
    if (!ssrc || std::find(rtx.begin(), rtx.end(), *ssrc) != rtx.end()) continue;
    // One SSRC usually has several lines, one for each attribute; they all add to the same entry,
    // and entries already held are still updated once the limit is reached.
    auto it = std::find_if(out.ssrcs.begin(), out.ssrcs.end(),
                           [&](const RemoteSsrc& s) { return s.ssrc == *ssrc; });
    if (it == out.ssrcs.end()) {
      if (out.ssrcs.size() >= 16) continue;  // a peer cannot make us track more
      out.ssrcs.push_back(RemoteSsrc{*ssrc, std::nullopt, {}, {}, {}});
      it = out.ssrcs.end() - 1;
      if (rtx_of.contains(*ssrc)) it->rtx_ssrc = rtx_of[*ssrc];
    }
    // A line with only the number has still created its entry by this point.
    if (space == std::string_view::npos) continue;
    auto attr = v.substr(space + 1);
    if (attr.starts_with("cname:")) {
      it->cname = attr.substr(6);
    } else if (attr.starts_with("msid:")) {
      auto w = words(attr.substr(5));
      if (!w.empty()) it->stream_id = w[0];
      if (w.size() > 1) it->track_id = w[1];
    }
  }
}

// A value we cannot read is as good as absent: the defaults hold.
void read_sctp(const sdp::MediaSection& m, RemoteMedia& r) {
  // The protocol decides the form. In the current one the port is its own attribute, and the
  // default in RemoteMedia stays when that is missing or unreadable.
  if (m.protocol == sctp_sdp::kProtocol &&
      std::find(m.formats.begin(), m.formats.end(), sctp_sdp::kFormat) != m.formats.end()) {
    r.data_channel = true;
    if (auto v = m.attributes.value(sctp_sdp::kPortAttribute))
      if (auto port = sctp_sdp::parse_port(*v)) r.sctp_port = *port;
  } else if (m.protocol == sctp_sdp::kLegacyProtocol && !m.formats.empty()) {
    // a=sctpmap:<port> webrtc-datachannel <streams>
    for (auto v : m.attributes.values(sctp_sdp::kLegacyMapAttribute)) {
      auto w = words(v);
      // The map line must name the section's first format: format "5000" matches "5000
      // webrtc-datachannel 1024", and that number is the SCTP port.
      if (w.size() < 2 || w[1] != sctp_sdp::kFormat || w[0] != m.formats.front()) continue;
      auto port = sctp_sdp::parse_port(w[0]);
      if (!port) continue;
      r.data_channel = true;
      r.legacy_sctp = true;
      r.sctp_port = *port;
    }
  }
  if (!r.data_channel) return;
  r.max_message_size = sctp_sdp::kDefaultRemoteMaxMessageSize;
  if (auto v = m.attributes.value(sctp_sdp::kMaxMessageSizeAttribute))
    if (auto size = sctp_sdp::parse_max_message_size(*v)) r.max_message_size = *size;
}

}  // namespace

Result<RemoteSession> read_remote_description(std::string_view sdp_text) {
  auto parsed = sdp::parse(sdp_text);
  if (!parsed) return std::unexpected(parsed.error());
  RemoteSession s;
  s.ice_lite = parsed->attributes.has("ice-lite");
  s.trickle = has_trickle(parsed->attributes);
  auto session_ice = credentials_of(parsed->attributes);
  auto session_fp = fingerprints_of(parsed->attributes);
  // A malformed session-level fingerprint refuses the description even if the sections bring their
  // own.
  if (!session_fp) return std::unexpected(session_fp.error());
  auto session_setup = setup_of(parsed->attributes);
  for (auto v : parsed->attributes.values("group")) {
    auto w = words(v);
    // Word 0 is the group's name, so the mids start at 1. Once mids are held, later BUNDLE groups
    // are ignored.
    if (!w.empty() && w[0] == "BUNDLE" && s.bundle.empty()) {
      for (std::size_t i = 1; i < w.size(); ++i) s.bundle.emplace_back(w[i]);
    }
  }
  for (std::size_t i = 0; i < parsed->media.size(); ++i) {
    const auto& m = parsed->media[i];
    RemoteMedia r;
    r.media = m.media;
    r.kind = media_kind_from_text(m.media);
    // Port 0 normally means rejected, but a bundle-only section uses it while still active.
    r.rejected = m.port == 0 && !m.attributes.has("bundle-only");
    // A section without a mid is named by its position, so the third one becomes "2".
    r.mid = m.mid() ? std::string(*m.mid()) : std::to_string(i);
    for (const auto& a : m.attributes.items) {
      auto d = direction_from_text(a.key);
      // Only attributes without a value count as a direction. The last one wins, and with none the
      // default Sendrecv stays.
      if (d != RTCRtpTransceiverDirection::Unspecified && !a.value) r.direction = d;
    }
    r.ice = credentials_of(m.attributes);
    if (!r.ice) r.ice = session_ice;
    auto fingerprints = fingerprints_of(m.attributes);
    if (!fingerprints) return std::unexpected(fingerprints.error());
    // The session's list is copied, not moved, because later sections may need it too.
    r.fingerprints = fingerprints->empty() ? *session_fp : std::move(*fingerprints);
    r.setup = setup_of(m.attributes);
    if (!r.setup) r.setup = session_setup;
    r.rtcp_mux = m.attributes.has("rtcp-mux");
    s.trickle = s.trickle || has_trickle(m.attributes);
    for (auto v : m.attributes.values("candidate")) r.candidates.emplace_back(v);
    r.end_of_candidates = m.attributes.has("end-of-candidates");
    if (auto msid = m.attributes.value("msid")) {
      auto w = words(*msid);
      if (!w.empty()) r.stream_id = w[0];
      if (w.size() > 1) r.track_id = w[1];
    }
    if (r.kind != MediaKind::Unspecified) {
      read_codecs(m, r);
      for (auto v : m.attributes.values("extmap")) {
        auto w = words(v);
        if (w.size() < 2) continue;
        // An id may carry a direction: "3/sendonly" is cut to "3". Without a slash, find returns
        // npos and the whole word is kept.
        auto id_text = w[0].substr(0, w[0].find('/'));
        auto id = number<int>(id_text);
        // The range keeps the cast to eight bits exact.
        if (!id || *id < 1 || *id > 255) continue;
        r.extensions.push_back({std::string(w[1]), static_cast<std::uint8_t>(*id)});
      }
      read_ssrcs(m, r);
      if (!r.rejected && !r.rtcp_mux) {
        return fail(fmt::format(
            "media section {} has no a=rtcp-mux; this client needs RTP and RTCP on one port", r.mid));
      }
    }
    if (m.media == sctp_sdp::kMediaType) read_sctp(m, r);
    // r.ice already includes the session fallback, so this keeps the session's credentials if
    // there are any, else those of the first active section that has some.
    if (!r.rejected && !s.ice) s.ice = r.ice;
    s.media.push_back(std::move(r));
  }
  // Sections on the BUNDLE transport may leave the credentials to the first.
  bool active = false;
  // This needs a second pass, because the credentials may come from a section after the one that
  // lacks them.
  for (auto& m : s.media) {
    if (m.rejected) continue;
    active = true;
    if (!m.ice) m.ice = s.ice;
  }
  // A description whose sections are all rejected passes without credentials.
  if (active && !s.ice) return fail("remote description has no ICE credentials");
  // The DTLS transport takes the first section that carries media or data (the
  // others ride its bundle): without a fingerprint there is nothing to check
  // the peer's certificate against.
  for (std::size_t i = 0; i < s.media.size(); ++i) {
    const auto& m = s.media[i];
    if (m.rejected || (m.kind == MediaKind::Unspecified && !m.data_channel)) continue;
    if (m.fingerprints.empty()) {
      // Fingerprint lines that named only unknown hashes left the list empty too, so the raw
      // attributes are consulted to tell that case from having no line at all.
      if (parsed->attributes.has("fingerprint") || parsed->media[i].attributes.has("fingerprint"))
        return fail(
            fmt::format("media section {} has no a=fingerprint this client can check (sha-256, sha-384, "
                        "sha-512 or sha-1)",
                        m.mid));
      return fail(fmt::format("media section {} has no a=fingerprint; this client needs DTLS", m.mid));
    }
    break;
  }
  return s;
}

}  // namespace zelko::stack

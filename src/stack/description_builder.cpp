// The descriptions we write: offers, answers and the candidates of local copies.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "stack/negotiation.hpp"
#include "stack/sctp_sdp.hpp"
#include "stack/sdp.hpp"

namespace zelko::stack {

namespace {

// Takes the part after the slash, so "video/VP8" gives "VP8"; a name without a slash is used
// whole.
std::string codec_name(const RTCRtpCodecCapability& c) {
  auto slash = c.mime_type.find('/');
  return slash == std::string::npos ? c.mime_type : c.mime_type.substr(slash + 1);
}

// Auto has no settled role and falls out of the switch to "actpass", which leaves the choice to
// the other side.
std::string setup_word(DtlsRole r) {
  switch (r) {
    case DtlsRole::Client:
      return "active";
    case DtlsRole::Server:
      return "passive";
    case DtlsRole::Auto:
      break;
  }
  return "actpass";
}

// One m-section of ours for a transceiver.
sdp::MediaSection media_section(const TransceiverState& t, const std::vector<RTCRtpCodecParameters>& codecs,
                                const std::vector<RTCRtpHeaderExtensionParameters>& extensions,
                                RTCRtpTransceiverDirection direction, const IceCredentials& ice,
                                const std::string& fingerprint, const std::string& setup,
                                const std::string& cname) {
  sdp::MediaSection m;
  m.media = std::string(display_text(t.kind));
  // Port 9 is the usual placeholder while ICE candidates carry the real addresses. Port 0 would
  // mean a rejected section, which with_candidates skips.
  m.port = 9;
  m.protocol = "UDP/TLS/RTP/SAVPF";
  // Formats and the rtpmap lines below follow the same codec order, which in SDP states
  // preference.
  for (const auto& c : codecs) m.formats.push_back(std::to_string(c.payload_type));
  m.connection = sdp::ConnectionData{};
  auto& a = m.attributes;
  a.add("ice-ufrag", ice.ufrag);
  a.add("ice-pwd", ice.pwd);
  a.add("ice-options", "trickle");
  a.add("fingerprint", fingerprint);
  a.add("setup", setup);
  a.add("mid", t.mid.value_or("0"));
  for (const auto& e : extensions) a.add("extmap", fmt::format("{} {}", e.id, e.uri));
  a.add(std::string(display_text(direction)));
  // A sending direction alone is not enough: without a sender there is no track or SSRC to
  // announce, so msid and ssrc lines are both left out.
  const bool sending = has_send(direction) && t.sender;
  // A dash stands for no stream, and likewise for a sender that has no track yet.
  std::string stream = "-";
  std::string track = "-";
  if (t.sender) {
    if (!t.sender->stream_ids.empty()) stream = t.sender->stream_ids.front();
    if (t.sender->track) track = t.sender->track->track_id;
  }
  if (sending) a.add("msid", fmt::format("{} {}", stream, track));
  a.add("rtcp-mux");
  for (const auto& c : codecs) {
    const auto& cap = c.capability;
    // The channel count is written only above one: "111 opus/48000/2" but "96 VP8/90000".
    if (cap.channels > 1) {
      a.add("rtpmap",
            fmt::format("{} {}/{}/{}", c.payload_type, codec_name(cap), cap.clock_rate, cap.channels));
    } else {
      a.add("rtpmap", fmt::format("{} {}/{}", c.payload_type, codec_name(cap), cap.clock_rate));
    }
    for (const auto& fb : cap.rtcp_feedback) {
      // Feedback without a parameter must not end in a stray space: "96 nack" against "96 nack
      // pli".
      a.add("rtcp-fb", fb.parameter.empty() ? fmt::format("{} {}", c.payload_type, fb.typ)
                                            : fmt::format("{} {} {}", c.payload_type, fb.typ, fb.parameter));
    }
    if (!cap.sdp_fmtp_line.empty()) a.add("fmtp", fmt::format("{} {}", c.payload_type, cap.sdp_fmtp_line));
  }
  if (sending) {
    a.add("ssrc", fmt::format("{} cname:{}", t.sender->ssrc, cname));
    a.add("ssrc", fmt::format("{} msid:{} {}", t.sender->ssrc, stream, track));
  }
  return m;
}

// Our data-channel section: SCTP over the BUNDLE transport's DTLS.
// The older form answers an offer made in it.
sdp::MediaSection data_channel_section(std::string mid, const IceCredentials& ice,
                                       const std::string& fingerprint, const std::string& setup,
                                       bool legacy = false) {
  sdp::MediaSection m;
  m.media = std::string(sctp_sdp::kMediaType);
  m.port = 9;
  const auto port = sctp_sdp::format_port(sctp_sdp::kDefaultPort);
  m.protocol = std::string(legacy ? sctp_sdp::kLegacyProtocol : sctp_sdp::kProtocol);
  // In the older form the format is the SCTP port itself, which the map attribute below then
  // describes. The newer form names the format and gives the port an attribute of its own.
  m.formats = {legacy ? port : std::string(sctp_sdp::kFormat)};
  m.connection = sdp::ConnectionData{};
  auto& a = m.attributes;
  a.add("ice-ufrag", ice.ufrag);
  a.add("ice-pwd", ice.pwd);
  a.add("ice-options", "trickle");
  a.add("fingerprint", fingerprint);
  a.add("setup", setup);
  a.add("mid", std::move(mid));
  if (legacy) {
    a.add(std::string(sctp_sdp::kLegacyMapAttribute), fmt::format("{} {} 1024", port, sctp_sdp::kFormat));
  } else {
    a.add(std::string(sctp_sdp::kPortAttribute), port);
  }
  // Must agree with local_max_message_size in DataChannelSetConfig, which stands for this same
  // announced limit.
  a.add(std::string(sctp_sdp::kMaxMessageSizeAttribute),
        sctp_sdp::format_max_message_size(sctp_sdp::kLocalMaxMessageSize));
  return m;
}

// Builds a section that only holds its place: port 0 marks it rejected, the mid stays, and no ICE
// or DTLS attributes are written. An m-line needs at least one format, hence the "0" when none is
// given.
sdp::MediaSection rejected_section(std::string media, std::string mid, const std::string& protocol,
                                   const std::vector<std::string>& formats) {
  sdp::MediaSection m;
  m.media = std::move(media);
  m.port = 0;
  m.protocol = protocol.empty() ? "UDP/TLS/RTP/SAVPF" : protocol;
  m.formats = formats.empty() ? std::vector<std::string>{"0"} : formats;
  m.connection = sdp::ConnectionData{};
  m.attributes.add("mid", std::move(mid));
  m.attributes.add("inactive");
  return m;
}
}  // namespace

// Works out the section order, then the mids, then writes the text. New credentials, section order
// and application position go back in the result; of the negotiation's own state only the session
// version changes here.
Result<CreatedDescription> Negotiation::build_offer(NegotiationContext& parts, bool ice_restart) {
  CreatedDescription created;
  created.type = RTCSdpType::Offer;
  const auto& transceivers = parts.media.transceivers();
  const auto& media_engine = parts.media.engine();
  created.ice = local_ice_;
  if (ice_restart) {
    auto u = random_text(parts.crypto, 16);
    auto p = random_text(parts.crypto, 32);
    if (!u || !p) return fail("cannot make new ICE credentials");
    // Only the result carries the restarted credentials; local_ice_ keeps the current ones.
    created.ice = {*u, *p};
  }
  // Sections keep their place; new transceivers get new mids at the end.
  std::set<std::string> used_mids(rejected_mids_.begin(), rejected_mids_.end());
  // Collects each mid already taken, rejected ones included, so that a new section cannot get a
  // mid that is still in the description.
  for (const auto& t : transceivers) {
    if (t.mid) used_mids.insert(*t.mid);
  }
  if (application_section_) used_mids.insert(application_mid_);
  // Index is the m-line position and value the transceiver there; an empty value is a rejected
  // section or the application one. Positions must not shift between offers, so new entries are
  // only appended.
  std::vector<std::optional<std::size_t>> order = sections_;
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    if (std::find(order.begin(), order.end(), std::optional<std::size_t>(i)) != order.end()) continue;
    // A transceiver stopped before it got a mid never had a section, so it needs no place.
    if (transceivers[i].stopped && !transceivers[i].mid) continue;
    // A section answered rejected keeps its place and mid as a rejected one.
    const auto& mid = transceivers[i].mid;
    if (mid && std::find(rejected_mids_.begin(), rejected_mids_.end(), *mid) != rejected_mids_.end())
      continue;
    order.push_back(i);
  }
  // A data channel asks for its section once; it then keeps its place.
  std::optional<std::size_t> application = application_section_;
  std::string app_mid = application_mid_;
  if (!application && parts.data.wanted()) {
    // The placeholder pushed next is empty like a rejected slot; only this index tells them apart.
    // With three sections in place the new one is at 3.
    application = order.size();
    order.push_back(std::nullopt);
  }
  if (order.empty()) return fail("nothing to offer: add a track, a transceiver or a data channel first");
  std::vector<std::string> proposed_mids(transceivers.size());
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    if (transceivers[i].mid) {
      proposed_mids[i] = *transceivers[i].mid;
      continue;
    }
    // Takes the lowest free number: with "0" and "2" used, the first new transceiver gets "1" and
    // the next "3". Each pick is recorded at once so that the next cannot repeat it.
    for (std::size_t n = 0;; ++n) {
      if (!used_mids.contains(std::to_string(n))) {
        proposed_mids[i] = std::to_string(n);
        used_mids.insert(proposed_mids[i]);
        break;
      }
    }
  }

  // Runs after the transceivers have their mids, so it avoids those too. Nothing picks a mid after
  // it, so its own is not recorded.
  if (application && !application_section_) {
    for (std::size_t n = 0;; ++n) {
      if (!used_mids.contains(std::to_string(n))) {
        app_mid = std::to_string(n);
        break;
      }
    }
  }

  sdp::SessionDescription d;
  d.origin.session_id = session_id_;
  // Grows for each description built, whether or not it is later applied.
  d.origin.session_version = ++session_version_;
  d.other_lines.push_back({'t', "0 0"});
  std::vector<std::string> bundle;
  std::size_t rejected_at = 0;
  const auto fp = parts.transport.fingerprint();
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    const auto& entry = order[pos];
    // Must be tested before the empty-entry case, since the application slot is empty as well.
    // With no application section the comparison is false at each position.
    if (pos == application) {
      bundle.push_back(app_mid);
      d.media.push_back(data_channel_section(app_mid, created.ice, fp, "actpass"));
      continue;
    }
    if (!entry) {
      // Empty slots take the rejected mids one after another, so rejected_mids_ has to be in
      // section order.
      auto mid =
          rejected_at < rejected_mids_.size() ? rejected_mids_[rejected_at] : std::to_string(d.media.size());
      // Each pass adds exactly one section, so the size of d.media is the current position.
      auto media = d.media.size() < section_media_.size() ? section_media_[d.media.size()] : "application";
      ++rejected_at;
      d.media.push_back(rejected_section(media, mid, media == "application" ? "UDP/DTLS/SCTP" : "", {}));
      continue;
    }
    // A copy, so that the proposed mid does not reach the real transceiver while this is still
    // only an offer.
    auto t = transceivers[*entry];
    t.mid = proposed_mids[*entry];
    // Once stopped, a transceiver with a mid still fills its m-line, as a rejected section outside
    // the bundle.
    if (t.stopped) {
      d.media.push_back(rejected_section(std::string(display_text(t.kind)), *t.mid, "", {}));
      continue;
    }
    std::vector<RTCRtpCodecParameters> codecs = media_engine.codecs(t.kind);
    if (!t.codec_preferences.empty()) codecs = match_codecs(t.codec_preferences, media_engine.codecs(t.kind));
    bundle.push_back(*t.mid);
    d.media.push_back(media_section(t, codecs, media_engine.header_extensions(t.kind), t.direction,
                                    created.ice, fp, "actpass", cname_));
  }
  created.sections = order;
  created.application = application;
  // Only live sections were collected, giving for example "BUNDLE 0 1"; if all are rejected the
  // group line is left out.
  if (!bundle.empty()) {
    std::string group = "BUNDLE";
    for (const auto& m : bundle) group += " " + m;
    d.attributes.add("group", group);
  }
  d.attributes.add("msid-semantic", "WMS *");
  created.sdp = sdp::write(d);
  return created;
}

// Walks the remote offer and writes one section for each of its own, in the same order, since an
// answer must match the offer line by line.
Result<CreatedDescription> Negotiation::build_answer(NegotiationContext& parts) {
  if (signaling_ != RTCSignalingState::HaveRemoteOffer && signaling_ != RTCSignalingState::HaveLocalPranswer)
    return fail(
        fmt::format("an answer needs a remote offer first (signaling state {})", display_text(signaling_)));
  if (!remote_) return fail("an answer needs a remote offer first");
  CreatedDescription created;
  created.type = RTCSdpType::Answer;
  const auto& transceivers = parts.media.transceivers();
  const auto& media_engine = parts.media.engine();
  created.ice = local_ice_;
  created.sections = sections_;
  created.application = application_section_;

  sdp::SessionDescription d;
  d.origin.session_id = session_id_;
  d.origin.session_version = ++session_version_;
  d.other_lines.push_back({'t', "0 0"});
  const auto fp = parts.transport.fingerprint();
  // Ours answer active unless the offer is active itself; an established role stays.
  DtlsRole role = parts.transport.dtls().started() ? parts.transport.dtls().role() : DtlsRole::Client;
  std::vector<std::string> bundle;
  for (std::size_t i = 0; i < remote_->media.size(); ++i) {
    const auto& r = remote_->media[i];
    // An active offerer makes us passive. Once set, the role stays for the sections that follow,
    // and a DTLS session already started is never given a new one.
    if (!parts.transport.dtls().started() && r.setup == DtlsRole::Client) role = DtlsRole::Server;
    if (is_application(i)) {
      d.media.push_back(data_channel_section(r.mid, created.ice, fp, setup_word(role), r.legacy_sctp));
      // The answer may bundle only what the offer bundled, so the mid is looked up there first.
      if (std::find(remote_->bundle.begin(), remote_->bundle.end(), r.mid) != remote_->bundle.end())
        bundle.push_back(r.mid);
      continue;
    }
    // The offer can have more sections than we have recorded; those beyond count as having no
    // transceiver and are rejected.
    const auto entry = i < sections_.size() ? sections_[i] : std::nullopt;
    if (!entry || r.rejected) {
      d.media.push_back(rejected_section(r.media, r.mid, r.media == "application" ? "UDP/DTLS/SCTP" : "",
                                         r.media == "application"
                                             ? std::vector<std::string>{"webrtc-datachannel"}
                                             : std::vector<std::string>{}));
      continue;
    }
    const auto& t = transceivers[*entry];
    if (t.stopped || t.negotiated_codecs.empty()) {
      d.media.push_back(rejected_section(r.media, r.mid, "", {}));
      // Clears the slot in the result only, leaving sections_ alone. The index is in range because
      // a transceiver was found at it above.
      created.sections[i] = std::nullopt;
      continue;
    }
    // The offer's direction is turned round to our view first: an offered sendonly against our
    // sendrecv leaves recvonly.
    auto direction = intersect(t.direction, reverse(r.direction));
    std::vector<RTCRtpHeaderExtensionParameters> extensions;
    for (const auto& ours : media_engine.header_extensions(t.kind)) {
      for (const auto& theirs : r.extensions) {
        // Keeps the offer's entry rather than ours, so the answer repeats the ids the offerer
        // chose, even where our id for the same URI differs.
        if (theirs.uri == ours.uri) extensions.push_back(theirs);
      }
    }
    d.media.push_back(media_section(t, t.negotiated_codecs, extensions, direction, created.ice, fp,
                                    setup_word(role), cname_));
    if (std::find(remote_->bundle.begin(), remote_->bundle.end(), r.mid) != remote_->bundle.end())
      bundle.push_back(r.mid);
  }
  if (!bundle.empty()) {
    std::string group = "BUNDLE";
    for (const auto& m : bundle) group += " " + m;
    d.attributes.add("group", group);
  }
  d.attributes.add("msid-semantic", "WMS *");
  created.sdp = sdp::write(d);
  return created;
}

// Works on a parsed copy and returns new text. Text that does not parse comes back unchanged,
// without candidates.
std::string Negotiation::with_candidates(const std::string& text, const ice::IceAgent& agent) const {
  auto parsed = sdp::parse(text);
  if (!parsed) return text;
  for (auto& m : parsed->media) {
    if (m.port == 0) continue;
    // Each live section gets the full candidate list, bundled ones too.
    for (const auto& c : agent.local_candidates()) m.attributes.add("candidate", c.marshal());
    if (end_of_candidates_) m.attributes.add("end-of-candidates");
  }
  return sdp::write(*parsed);
}
}  // namespace zelko::stack

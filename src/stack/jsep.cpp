// Offers, answers and applying descriptions (JSEP): BUNDLE on one transport,
// rtcp-mux, a=setup roles, ICE credentials and restarts.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "stack/sctp_sdp.hpp"
#include "stack/sdp.hpp"
#include "stack/stack_impl.hpp"

namespace zelko::stack {

namespace {

bool is_red(const RTCRtpCodecCapability& c) {
  std::string m = c.mime_type;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return m == "audio/red";
}

std::string codec_name(const RTCRtpCodecCapability& c) {
  auto slash = c.mime_type.find('/');
  return slash == std::string::npos ? c.mime_type : c.mime_type.substr(slash + 1);
}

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

std::optional<RTCSignalingState> next_signaling(RTCSignalingState s, bool local, RTCSdpType type) {
  using S = RTCSignalingState;
  switch (type) {
    case RTCSdpType::Offer:
      if (local && (s == S::Stable || s == S::HaveLocalOffer)) return S::HaveLocalOffer;
      if (!local && (s == S::Stable || s == S::HaveRemoteOffer)) return S::HaveRemoteOffer;
      break;
    case RTCSdpType::Answer:
      if (local && (s == S::HaveRemoteOffer || s == S::HaveLocalPranswer)) return S::Stable;
      if (!local && (s == S::HaveLocalOffer || s == S::HaveRemotePranswer)) return S::Stable;
      break;
    case RTCSdpType::Pranswer:
      if (local && (s == S::HaveRemoteOffer || s == S::HaveLocalPranswer)) return S::HaveLocalPranswer;
      if (!local && (s == S::HaveLocalOffer || s == S::HaveRemotePranswer)) return S::HaveRemotePranswer;
      break;
    case RTCSdpType::Rollback:
      if (local && s == S::HaveLocalOffer) return S::Stable;
      if (!local && s == S::HaveRemoteOffer) return S::Stable;
      break;
    case RTCSdpType::Unspecified:
      break;
  }
  return std::nullopt;
}

Error transition_error(RTCSignalingState s, bool local, RTCSdpType type) {
  return Error(fmt::format("{}: {} cannot take a {} {}", kInvalidSignalingTransition, display_text(s),
                           local ? "local" : "remote", display_text(type)));
}

// One m-section of ours for a transceiver.
sdp::MediaSection media_section(const TransceiverState& t, const std::vector<RTCRtpCodecParameters>& codecs,
                                const std::vector<RTCRtpHeaderExtensionParameters>& extensions,
                                RTCRtpTransceiverDirection direction, const IceCredentials& ice,
                                const std::string& fingerprint, const std::string& setup,
                                const std::string& cname) {
  sdp::MediaSection m;
  m.media = std::string(display_text(t.kind));
  m.port = 9;
  m.protocol = "UDP/TLS/RTP/SAVPF";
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
  const bool sending = has_send(direction) && t.sender;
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
    if (cap.channels > 1) {
      a.add("rtpmap",
            fmt::format("{} {}/{}/{}", c.payload_type, codec_name(cap), cap.clock_rate, cap.channels));
    } else {
      a.add("rtpmap", fmt::format("{} {}/{}", c.payload_type, codec_name(cap), cap.clock_rate));
    }
    for (const auto& fb : cap.rtcp_feedback) {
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
  a.add(std::string(sctp_sdp::kMaxMessageSizeAttribute),
        sctp_sdp::format_max_message_size(sctp_sdp::kLocalMaxMessageSize));
  return m;
}

SctpStartParams sctp_params_of(const RemoteMedia& m) {
  SctpStartParams p;
  p.remote_port = m.sctp_port;
  p.remote_max_message_size = m.max_message_size;
  return p;
}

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

std::vector<RTCRtpCodecParameters> match_codecs(const std::vector<RTCRtpCodecParameters>& ours,
                                                const std::vector<RTCRtpCodecParameters>& theirs) {
  std::vector<RTCRtpCodecParameters> out;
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
      if (m == CodecMatch::Partial && !best) best = &t;
    }
    if (!best) continue;
    RTCRtpCodecParameters c = o;
    c.payload_type = best->payload_type;
    std::vector<RTCPFeedback> fb;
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

void Stack::Impl::set_signaling(RTCSignalingState s) {
  if (s == signaling) return;
  signaling = s;
  emit(StackEventKind::SignalingStateChange, s);
  if (s == RTCSignalingState::Stable && negotiation_needed) {
    negotiation_needed = false;
    emit(StackEventKind::NegotiationNeeded, std::monostate{});
  }
}

void Stack::Impl::set_gathering(RTCIceGatheringState s) {
  if (s == gathering) return;
  gathering = s;
  emit(StackEventKind::IceGatheringStateChange, s);
}

Result<CreatedDescription> Stack::Impl::build_offer(bool ice_restart) {
  CreatedDescription created;
  created.type = RTCSdpType::Offer;
  created.ice = local_ice;
  if (ice_restart) {
    auto u = random_text(16);
    auto p = random_text(32);
    if (!u || !p) return fail("cannot make new ICE credentials");
    created.ice = {*u, *p};
  }
  // Sections keep their place; new transceivers get new mids at the end.
  std::set<std::string> used_mids(rejected_mids.begin(), rejected_mids.end());
  for (const auto& t : transceivers) {
    if (t.mid) used_mids.insert(*t.mid);
  }
  if (application_section) used_mids.insert(application_mid);
  std::vector<std::optional<std::size_t>> order = sections;
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    if (std::find(order.begin(), order.end(), std::optional<std::size_t>(i)) != order.end()) continue;
    if (transceivers[i].stopped && !transceivers[i].mid) continue;
    order.push_back(i);
  }
  // A data channel asks for its section once; it then keeps its place.
  std::optional<std::size_t> application = application_section;
  std::string app_mid = application_mid;
  if (!application && application_wanted) {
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
    for (std::size_t n = 0;; ++n) {
      if (!used_mids.contains(std::to_string(n))) {
        proposed_mids[i] = std::to_string(n);
        used_mids.insert(proposed_mids[i]);
        break;
      }
    }
  }

  if (application && !application_section) {
    for (std::size_t n = 0;; ++n) {
      if (!used_mids.contains(std::to_string(n))) {
        app_mid = std::to_string(n);
        break;
      }
    }
  }

  sdp::SessionDescription d;
  d.origin.session_id = session_id;
  d.origin.session_version = ++session_version;
  d.other_lines.push_back({'t', "0 0"});
  std::vector<std::string> bundle;
  std::size_t rejected_at = 0;
  const auto fp = "sha-256 " + certificate->sha256_fingerprint();
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    const auto& entry = order[pos];
    if (pos == application) {
      bundle.push_back(app_mid);
      d.media.push_back(data_channel_section(app_mid, created.ice, fp, "actpass"));
      continue;
    }
    if (!entry) {
      auto mid =
          rejected_at < rejected_mids.size() ? rejected_mids[rejected_at] : std::to_string(d.media.size());
      auto media = d.media.size() < section_media.size() ? section_media[d.media.size()] : "application";
      ++rejected_at;
      d.media.push_back(rejected_section(media, mid, media == "application" ? "UDP/DTLS/SCTP" : "", {}));
      continue;
    }
    auto t = transceivers[*entry];
    t.mid = proposed_mids[*entry];
    if (t.stopped) {
      d.media.push_back(rejected_section(std::string(display_text(t.kind)), *t.mid, "", {}));
      continue;
    }
    std::vector<RTCRtpCodecParameters> codecs = media_engine.codecs(t.kind);
    if (!t.codec_preferences.empty()) codecs = match_codecs(t.codec_preferences, media_engine.codecs(t.kind));
    bundle.push_back(*t.mid);
    d.media.push_back(media_section(t, codecs, media_engine.header_extensions(t.kind), t.direction,
                                    created.ice, fp, "actpass", cname));
  }
  created.sections = order;
  created.application = application;
  if (!bundle.empty()) {
    std::string group = "BUNDLE";
    for (const auto& m : bundle) group += " " + m;
    d.attributes.add("group", group);
  }
  d.attributes.add("msid-semantic", "WMS *");
  created.sdp = sdp::write(d);
  return created;
}

Result<CreatedDescription> Stack::Impl::build_answer() {
  if (signaling != RTCSignalingState::HaveRemoteOffer && signaling != RTCSignalingState::HaveLocalPranswer)
    return fail(
        fmt::format("an answer needs a remote offer first (signaling state {})", display_text(signaling)));
  if (!remote) return fail("an answer needs a remote offer first");
  CreatedDescription created;
  created.type = RTCSdpType::Answer;
  created.ice = local_ice;
  created.sections = sections;
  created.application = application_section;

  sdp::SessionDescription d;
  d.origin.session_id = session_id;
  d.origin.session_version = ++session_version;
  d.other_lines.push_back({'t', "0 0"});
  const auto fp = "sha-256 " + certificate->sha256_fingerprint();
  // Ours answer active unless the offer is active itself; an established role stays.
  DtlsRole role = dtls->started() ? dtls->role() : DtlsRole::Client;
  std::vector<std::string> bundle;
  for (std::size_t i = 0; i < remote->media.size(); ++i) {
    const auto& r = remote->media[i];
    if (!dtls->started() && r.setup == DtlsRole::Client) role = DtlsRole::Server;
    if (is_application(i)) {
      d.media.push_back(data_channel_section(r.mid, created.ice, fp, setup_word(role), r.legacy_sctp));
      if (std::find(remote->bundle.begin(), remote->bundle.end(), r.mid) != remote->bundle.end())
        bundle.push_back(r.mid);
      continue;
    }
    const auto entry = i < sections.size() ? sections[i] : std::nullopt;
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
      created.sections[i] = std::nullopt;
      continue;
    }
    auto direction = intersect(t.direction, reverse(r.direction));
    std::vector<RTCRtpHeaderExtensionParameters> extensions;
    for (const auto& ours : media_engine.header_extensions(t.kind)) {
      for (const auto& theirs : r.extensions) {
        if (theirs.uri == ours.uri) extensions.push_back(theirs);
      }
    }
    d.media.push_back(media_section(t, t.negotiated_codecs, extensions, direction, created.ice, fp,
                                    setup_word(role), cname));
    if (std::find(remote->bundle.begin(), remote->bundle.end(), r.mid) != remote->bundle.end())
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

std::string Stack::Impl::with_candidates(const std::string& text) const {
  auto parsed = sdp::parse(text);
  if (!parsed) return text;
  for (auto& m : parsed->media) {
    if (m.port == 0) continue;
    for (const auto& c : agent->local_candidates()) m.attributes.add("candidate", c.marshal());
    if (end_of_candidates) m.attributes.add("end-of-candidates");
  }
  return sdp::write(*parsed);
}

Result<void> Stack::Impl::restart_agent(Instant now, IceCredentials credentials) {
  if (auto r = agent->set_local_credentials(credentials.ufrag, credentials.pwd); !r) return r;
  if (auto r = agent->restart(now, !settings.drop_local_candidates_on_ice_restart); !r) return r;
  local_ice = std::move(credentials);
  started_remote_ice.reset();
  refresh_peer_context();  // the restart forgot the selected pair
  end_of_candidates = false;
  gathering = RTCIceGatheringState::New;  // the next local description gathers again
  ZLOG_DEBUG(kTarget, "ICE restart", log::field("ufrag", local_ice.ufrag));
  // Candidates kept across the restart belong to the new generation: the peer
  // forgot the old ones, so they are told again.
  for (const auto& c : agent->local_candidates())
    emit(StackEventKind::IceCandidate, local_candidate_event(c));
  return {};
}

Result<void> Stack::Impl::start_ice(Instant now, bool controlling_role) {
  if (!remote || !remote->ice) return {};
  if (started_remote_ice && *started_remote_ice == *remote->ice) return {};
  if (remote->ice_lite) controlling_role = true;
  if (auto r = agent->start_checks(now, controlling_role, remote->ice->ufrag, remote->ice->pwd); !r) return r;
  controlling = controlling_role;
  started_remote_ice = remote->ice;
  for (const auto& m : remote->media) {
    if (m.rejected) continue;
    for (const auto& text : m.candidates) {
      auto c = ice::Candidate::unmarshal(text);
      if (!c) {
        ZLOG_DEBUG(kTarget, "remote description candidate ignored", log::field("error", c.error().display()));
        continue;
      }
      agent->add_remote_candidate(std::move(*c));
    }
  }
  return {};
}

void Stack::Impl::learn_remote_tracks() {
  if (!remote) return;
  for (std::size_t i = 0; i < remote->media.size() && i < sections.size(); ++i) {
    if (!sections[i]) continue;
    auto& t = transceivers[*sections[i]];
    const auto& r = remote->media[i];
    if (!t.receiver || r.rejected) continue;
    auto& track = t.receiver->track;
    if (!r.stream_id.empty()) track.stream_id = r.stream_id;
    if (!r.track_id.empty()) track.track_id = r.track_id;
    for (const auto& s : r.ssrcs) {
      if (!s.stream_id.empty() && r.stream_id.empty()) track.stream_id = s.stream_id;
      if (!s.track_id.empty() && r.track_id.empty()) track.track_id = s.track_id;
      auto known = std::find_if(track.codings.begin(), track.codings.end(),
                                [&](const TrackCoding& c) { return c.ssrc == s.ssrc; });
      if (known == track.codings.end()) {
        TrackCoding coding;
        coding.ssrc = s.ssrc;
        coding.rtx_ssrc = s.rtx_ssrc;
        if (!t.negotiated_codecs.empty()) coding.codec = t.negotiated_codecs.front().capability;
        track.codings.push_back(std::move(coding));
      }
      if (!receive_streams.contains(s.ssrc) && receive_streams.size() < settings.max_receive_streams) {
        ReceiveStream stream;
        stream.transceiver = *sections[i];
        receive_streams[s.ssrc] = stream;
      }
    }
  }
}

Result<void> Stack::Impl::apply_local(Instant now, const RTCSessionDescription& d,
                                      const CreatedDescription& created) {
  auto parsed = sdp::parse(d.sdp);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->media.size() != created.sections.size())
    return fail("local description does not match the last one this connection created");
  // Credentials as the text gives them: a changed pair is an ICE restart.
  IceCredentials ice = created.ice;
  for (const auto& m : parsed->media) {
    auto u = m.attributes.value("ice-ufrag");
    auto p = m.attributes.value("ice-pwd");
    if (m.port != 0 && u && p) {
      ice = {std::string(*u), std::string(*p)};
      break;
    }
  }
  if (ice != local_ice) {
    if (auto r = restart_agent(now, ice); !r) return r;
  }
  sections = created.sections;
  application_section = created.application;
  rejected_mids.clear();
  section_media.clear();
  const bool answering = d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer;
  for (std::size_t i = 0; i < parsed->media.size(); ++i) {
    const auto& m = parsed->media[i];
    section_media.push_back(m.media);
    auto mid = m.mid() ? std::string(*m.mid()) : std::to_string(i);
    if (is_application(i)) {
      application_mid = mid;
      if (answering) {
        if (remote && i < remote->media.size()) sctp = sctp_params_of(remote->media[i]);
        if (!dtls->started()) {
          if (auto setup = m.attributes.value("setup"))
            dtls_role = *setup == "passive" ? DtlsRole::Server : DtlsRole::Client;
        }
      }
      continue;
    }
    if (!sections[i]) {
      rejected_mids.push_back(mid);
      continue;
    }
    auto& t = transceivers[*sections[i]];
    t.mid = mid;
    if (d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer) {
      RTCRtpTransceiverDirection dir = RTCRtpTransceiverDirection::Inactive;
      for (const auto& a : m.attributes.items) {
        auto w = direction_from_text(a.key);
        if (w != RTCRtpTransceiverDirection::Unspecified && !a.value) dir = w;
      }
      t.current_direction = m.port == 0 ? RTCRtpTransceiverDirection::Inactive : dir;
      t.has_transport = m.port != 0;
      t.rejected = m.port == 0;
      if (!dtls->started()) {
        if (auto setup = m.attributes.value("setup"))
          dtls_role = *setup == "passive" ? DtlsRole::Server : DtlsRole::Client;
      }
    }
  }
  if (gathering == RTCIceGatheringState::New) set_gathering(RTCIceGatheringState::Gathering);
  if (d.sdp_type == RTCSdpType::Answer) {
    if (auto r = start_ice(now, false); !r) return r;
    attach_streams();
  }
  return {};
}

Result<void> Stack::Impl::apply_remote(Instant now, const RTCSessionDescription& d, RemoteSession rs) {
  const bool answer = d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer;
  if (answer && rs.media.size() != sections.size())
    return fail(fmt::format("remote answer has {} media sections; the offer had {}", rs.media.size(),
                            sections.size()));
  // A remote offer with new credentials restarts ICE on our side too.
  if (!answer && started_remote_ice && rs.ice && *rs.ice != *started_remote_ice) {
    auto u = random_text(16);
    auto p = random_text(32);
    if (!u || !p) return fail("cannot make new ICE credentials");
    if (auto r = restart_agent(now, {*u, *p}); !r) return r;
  }
  for (const auto& m : rs.media) {
    if (m.rejected || (m.kind == MediaKind::Unspecified && !m.data_channel)) continue;
    remote_fingerprints = m.fingerprints;
    break;
  }
  if (!answer) {
    std::vector<std::optional<std::size_t>> mapped;
    for (const auto& m : rs.media) {
      if (m.kind == MediaKind::Unspecified || m.rejected) {
        mapped.push_back(std::nullopt);
        continue;
      }
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < transceivers.size() && !found; ++i) {
        if (transceivers[i].mid == m.mid) found = i;
      }
      for (std::size_t i = 0; i < transceivers.size() && !found; ++i) {
        const auto& t = transceivers[i];
        bool taken = std::find(mapped.begin(), mapped.end(), std::optional<std::size_t>(i)) != mapped.end();
        if (!taken && !t.mid && !t.stopped && t.kind == m.kind) found = i;
      }
      if (!found) {
        auto index = add_transceiver(m.kind, RTCRtpTransceiverDirection::Recvonly, std::nullopt, {}, true);
        if (!index) return std::unexpected(index.error());
        found = *index;
      }
      auto& t = transceivers[*found];
      t.mid = m.mid;
      auto ours = t.codec_preferences.empty()
                      ? media_engine.codecs(t.kind)
                      : match_codecs(t.codec_preferences, media_engine.codecs(t.kind));
      t.negotiated_codecs = match_codecs(ours, m.codecs);
      t.negotiated_extensions.clear();
      for (const auto& o : media_engine.header_extensions(t.kind)) {
        for (const auto& e : m.extensions) {
          if (e.uri == o.uri) t.negotiated_extensions.push_back(e);
        }
      }
      mapped.push_back(found);
    }
    sections = std::move(mapped);
    // The first data-channel section is answered; any further one is rejected.
    application_section.reset();
    for (std::size_t i = 0; i < rs.media.size() && !application_section; ++i) {
      if (rs.media[i].data_channel && !rs.media[i].rejected) application_section = i;
    }
    rejected_mids.clear();
    section_media.clear();
    for (std::size_t i = 0; i < rs.media.size(); ++i) {
      section_media.push_back(rs.media[i].media);
      if (is_application(i)) {
        application_mid = rs.media[i].mid;
        continue;
      }
      if (!sections[i]) rejected_mids.push_back(rs.media[i].mid);
    }
  } else {
    for (std::size_t i = 0; i < rs.media.size(); ++i) {
      if (is_application(i)) {
        const auto& m = rs.media[i];
        if (m.rejected || !m.data_channel) {
          ZLOG_DEBUG(kTarget, "data channels refused by the remote answer");
          continue;
        }
        sctp = sctp_params_of(m);
        if (!dtls->started()) {
          if (m.setup == DtlsRole::Auto)
            return fail("remote answer says a=setup:actpass; it must pick a role");
          if (m.setup) dtls_role = *m.setup == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client;
        }
        continue;
      }
      if (!sections[i]) continue;
      auto& t = transceivers[*sections[i]];
      const auto& m = rs.media[i];
      if (m.rejected) {
        t.rejected = true;
        t.has_transport = false;
        t.current_direction = RTCRtpTransceiverDirection::Inactive;
        if (t.receiver && t.receiver->open) {
          t.receiver->open = false;
          emit(StackEventKind::Track, StackTrackEvent{TrackEventKind::Ended, t.receiver->track.track_id, {}});
        }
        continue;
      }
      auto offered = t.codec_preferences.empty()
                         ? media_engine.codecs(t.kind)
                         : match_codecs(t.codec_preferences, media_engine.codecs(t.kind));
      t.negotiated_codecs = match_codecs(offered, m.codecs);
      t.negotiated_extensions.clear();
      for (const auto& o : media_engine.header_extensions(t.kind)) {
        for (const auto& e : m.extensions) {
          if (e.uri == o.uri) t.negotiated_extensions.push_back(e);
        }
      }
      t.current_direction = intersect(t.direction, reverse(m.direction));
      t.has_transport = true;
      t.rejected = false;
      if (!dtls->started()) {
        if (m.setup == DtlsRole::Auto) return fail("remote answer says a=setup:actpass; it must pick a role");
        if (m.setup) dtls_role = *m.setup == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client;
      }
    }
  }
  remote = std::move(rs);
  learn_remote_tracks();
  if (answer) {
    if (auto r = start_ice(now, true); !r) return r;
    attach_streams();
  }
  return {};
}

// --- the interface -----------------------------------------------------------

Result<RTCSessionDescription> Stack::create_offer(std::optional<RTCOfferOptions> options) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  bool restart = (options && options->ice_restart) || impl_->ice_restart_requested;
  auto created = impl_->build_offer(restart);
  if (!created) return std::unexpected(created.error());
  RTCSessionDescription d{RTCSdpType::Offer, created->sdp};
  impl_->last_offer = std::move(*created);
  return d;
}

Result<RTCSessionDescription> Stack::create_answer(std::optional<RTCAnswerOptions>) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  auto created = impl_->build_answer();
  if (!created) return std::unexpected(created.error());
  RTCSessionDescription d{RTCSdpType::Answer, created->sdp};
  impl_->last_answer = std::move(*created);
  return d;
}

Result<void> Stack::set_local_description(Instant now, RTCSessionDescription description) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  auto next = next_signaling(s.signaling, true, description.sdp_type);
  if (!next) return std::unexpected(transition_error(s.signaling, true, description.sdp_type));
  if (description.sdp_type == RTCSdpType::Rollback) {
    s.pending_local.reset();
    s.set_signaling(*next);
    return {};
  }
  const bool offer = description.sdp_type == RTCSdpType::Offer;
  const auto& created = offer ? s.last_offer : s.last_answer;
  if (!created)
    return fail(
        fmt::format("no {} was created to set as the local description", display_text(description.sdp_type)));
  if (description.sdp.empty()) description.sdp = created->sdp;
  if (auto r = s.apply_local(now, description, *created); !r) return r;
  if (offer) {
    s.pending_local = description;
    s.ice_restart_requested = false;
  } else {
    s.current_local = description;
    s.current_remote = s.pending_remote;
    s.pending_local.reset();
    s.pending_remote.reset();
  }
  s.set_signaling(*next);
  s.pump_agent(s.clock);
  return {};
}

Result<void> Stack::set_remote_description(Instant now, RTCSessionDescription description) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  auto next = next_signaling(s.signaling, false, description.sdp_type);
  if (!next) return std::unexpected(transition_error(s.signaling, false, description.sdp_type));
  if (description.sdp_type == RTCSdpType::Rollback) {
    s.pending_remote.reset();
    s.set_signaling(*next);
    return {};
  }
  auto remote = read_remote_description(description.sdp);
  if (!remote) return std::unexpected(remote.error());
  if (auto r = s.apply_remote(now, description, std::move(*remote)); !r) return r;
  if (description.sdp_type == RTCSdpType::Offer) {
    s.pending_remote = description;
  } else {
    s.current_remote = description;
    s.current_local = s.pending_local;
    s.pending_local.reset();
    s.pending_remote.reset();
  }
  s.set_signaling(*next);
  s.pump_agent(s.clock);
  return {};
}

}  // namespace zelko::stack

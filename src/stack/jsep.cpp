// Applying descriptions (JSEP): signalling states, a=setup roles, ICE
// credentials, starts and restarts, and what the peer sends.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "stack/sdp.hpp"
#include "stack/stack_impl.hpp"

namespace zelko::stack {

namespace {

// Gives the state that follows s when a local or remote description of this type is set; nullopt
// means the move is forbidden. Repeating an offer from the same side keeps the state, while a
// local offer in HaveRemoteOffer is refused because the two offers have crossed.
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
      // A rollback withdraws an offer on the side that set it; from Stable or after a provisional
      // answer it is refused.
      if (local && s == S::HaveLocalOffer) return S::Stable;
      if (!local && s == S::HaveRemoteOffer) return S::Stable;
      break;
    case RTCSdpType::Unspecified:
      break;
  }
  return std::nullopt;
}

SctpStartParams sctp_params_of(const RemoteMedia& m) {
  SctpStartParams p;
  p.remote_port = m.sctp_port;
  p.remote_max_message_size = m.max_message_size;
  return p;
}

Error transition_error(RTCSignalingState s, bool local, RTCSdpType type) {
  return Error(fmt::format("{}: {} cannot take a {} {}", kInvalidSignalingTransition, display_text(s),
                           local ? "local" : "remote", display_text(type)));
}

}  // namespace

Negotiation::Negotiation(IceCredentials local_ice, std::uint64_t session_id, std::string cname)
    : local_ice_(std::move(local_ice)), session_id_(session_id), cname_(std::move(cname)) {}

// Emits the event at once when Stable, else leaves a flag for set_signaling to act on. Several
// requests during one exchange thus collapse into a single event.
void Negotiation::request(NegotiationContext& parts) {
  if (signaling_ == RTCSignalingState::Stable) {
    parts.emit(StackEventKind::NegotiationNeeded, std::monostate{});
    negotiation_needed_ = false;
  } else {
    negotiation_needed_ = true;
  }
}

void Negotiation::candidates_complete(NegotiationContext& parts) {
  end_of_candidates_ = true;
  set_gathering(parts, RTCIceGatheringState::Complete);
}

// The start values "0" and 0 stay when no section qualifies, as before the first description is
// applied. With sections_ {none, 2}, no data section and mid "1" on transceiver 2, the event gets
// mid "1" and index 1.
RTCIceCandidate Negotiation::candidate_event(const ice::Candidate& c, const MediaStreams& media) const {
  // Candidates belong to the BUNDLE transport: the first section with a mid.
  RTCIceCandidate event{c, "0", 0, local_ice_.ufrag};
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (is_application(i)) {
      event.sdp_mid = application_mid_;
      event.sdp_mline_index = static_cast<std::uint16_t>(i);
      break;
    }
    if (sections_[i] && media.transceivers()[*sections_[i]].mid) {
      event.sdp_mid = *media.transceivers()[*sections_[i]].mid;
      event.sdp_mline_index = static_cast<std::uint16_t>(i);
      break;
    }
  }
  return event;
}

std::optional<RTCSessionDescription> Negotiation::current_local(const ice::IceAgent& agent) const {
  if (!current_local_) return std::nullopt;
  return RTCSessionDescription{current_local_->sdp_type, with_candidates(current_local_->sdp, agent)};
}

std::optional<RTCSessionDescription> Negotiation::pending_local(const ice::IceAgent& agent) const {
  if (!pending_local_) return std::nullopt;
  return RTCSessionDescription{pending_local_->sdp_type, with_candidates(pending_local_->sdp, agent)};
}

std::optional<bool> Negotiation::remote_trickles() const {
  if (!remote_) return std::nullopt;
  return remote_->trickle;
}

void Negotiation::set_signaling(NegotiationContext& parts, RTCSignalingState s) {
  if (s == signaling_) return;
  signaling_ = s;
  parts.emit(StackEventKind::SignalingStateChange, s);
  // A request put off earlier is announced after the state event, and the flag is dropped first so
  // that it is told once.
  if (s == RTCSignalingState::Stable && negotiation_needed_) {
    negotiation_needed_ = false;
    parts.emit(StackEventKind::NegotiationNeeded, std::monostate{});
  }
}

void Negotiation::set_gathering(NegotiationContext& parts, RTCIceGatheringState s) {
  if (s == gathering_) return;
  gathering_ = s;
  parts.emit(StackEventKind::IceGatheringStateChange, s);
}

// Replaces our ICE credentials and takes the agent through a restart. local_ice_ changes after the
// agent has accepted both steps, so a failure there leaves the recorded pair as it was. Kept
// candidates are reported last because candidate_event stamps them with the new ufrag.
Result<void> Negotiation::restart_agent(NegotiationContext& parts, Instant now, IceCredentials credentials) {
  if (auto r = parts.transport.agent().set_local_credentials(credentials.ufrag, credentials.pwd); !r)
    return r;
  if (auto r = parts.transport.agent().restart(now, !parts.settings.drop_local_candidates_on_ice_restart); !r)
    return r;
  local_ice_ = std::move(credentials);
  // Forgetting the peer's credentials makes the next start_ice run even if the peer repeats the
  // same pair.
  started_remote_ice_.reset();
  parts.transport.refresh_peer_context();  // the restart forgot the selected pair
  end_of_candidates_ = false;
  // Set directly rather than through set_gathering, so no event tells of New; apply_local finds
  // New and announces Gathering.
  gathering_ = RTCIceGatheringState::New;  // the next local description gathers again
  ZLOG_DEBUG(kTarget, "ICE restart", log::field("ufrag", local_ice_.ufrag));
  // Candidates kept across the restart belong to the new generation: the peer
  // forgot the old ones, so they are told again.
  for (const auto& c : parts.transport.agent().local_candidates())
    parts.emit(StackEventKind::IceCandidate, candidate_event(c, parts.media));
  return {};
}

// Starts connectivity checks from the stored remote description, which must be in remote_ by now.
// Missing remote credentials count as success, and so does the pair that checks already started
// with, so a renegotiation without a restart leaves the agent undisturbed.
Result<void> Negotiation::start_ice(NegotiationContext& parts, Instant now, bool controlling_role) {
  if (!remote_ || !remote_->ice) return {};
  if (started_remote_ice_ && *started_remote_ice_ == *remote_->ice) return {};
  // A lite peer runs no checks of its own, so our side has to take the controlling role even when
  // it answers.
  if (remote_->ice_lite) controlling_role = true;
  if (auto r =
          parts.transport.agent().start_checks(now, controlling_role, remote_->ice->ufrag, remote_->ice->pwd);
      !r)
    return r;
  started_remote_ice_ = remote_->ice;
  for (const auto& m : remote_->media) {
    if (m.rejected) continue;
    for (const auto& text : m.candidates) {
      auto c = ice::Candidate::unmarshal(text);
      // A malformed candidate costs that candidate alone; the others still reach the agent.
      if (!c) {
        ZLOG_DEBUG(kTarget, "remote description candidate ignored", log::field("error", c.error().display()));
        continue;
      }
      parts.transport.agent().add_remote_candidate(std::move(*c));
    }
  }
  return {};
}

// Puts one of our own descriptions into effect. created supplies the map from section to
// transceiver, which the text does not carry; the text supplies mids, directions, setup roles and
// credentials. A final answer also starts ICE and attaches the streams, because both sides are
// known by then.
Result<void> Negotiation::apply_local(NegotiationContext& parts, Instant now, const RTCSessionDescription& d,
                                      const CreatedDescription& created) {
  auto parsed = sdp::parse(d.sdp);
  if (!parsed) return std::unexpected(parsed.error());
  // Sections are matched by position below, so an edited text may change attributes but not the
  // number of sections.
  if (parsed->media.size() != created.sections.size())
    return fail("local description does not match the last one this connection created");
  // Credentials as the text gives them: a changed pair is an ICE restart.
  IceCredentials ice = created.ice;
  // The first section with a nonzero port and both attributes decides, since bundled media shares
  // one transport. If there is none, the credentials made with the description stand.
  for (const auto& m : parsed->media) {
    auto u = m.attributes.value("ice-ufrag");
    auto p = m.attributes.value("ice-pwd");
    if (m.port != 0 && u && p) {
      ice = {std::string(*u), std::string(*p)};
      break;
    }
  }
  if (ice != local_ice_) {
    if (auto r = restart_agent(parts, now, ice); !r) return r;
  }
  sections_ = created.sections;
  application_section_ = created.application;
  rejected_mids_.clear();
  section_media_.clear();
  const bool answering = d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer;
  for (std::size_t i = 0; i < parsed->media.size(); ++i) {
    const auto& m = parsed->media[i];
    section_media_.push_back(m.media);
    // A section without a mid takes its position as one, so the third section becomes "2".
    auto mid = m.mid() ? std::string(*m.mid()) : std::to_string(i);
    if (is_application(i)) {
      application_mid_ = mid;
      if (answering) {
        if (remote_ && i < remote_->media.size())
          parts.data.set_negotiated(sctp_params_of(remote_->media[i]));
        // The role is left alone once DTLS has started. The text is our own, so passive makes us
        // the server and any other value the client.
        if (!parts.transport.dtls().started()) {
          if (auto setup = m.attributes.value("setup"))
            parts.transport.set_dtls_role(*setup == "passive" ? DtlsRole::Server : DtlsRole::Client);
        }
      }
      continue;
    }
    if (!sections_[i]) {
      rejected_mids_.push_back(mid);
      continue;
    }
    parts.media.set_mid(*sections_[i], mid);
    if (d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer) {
      RTCRtpTransceiverDirection dir = RTCRtpTransceiverDirection::Inactive;
      for (const auto& a : m.attributes.items) {
        auto w = direction_from_text(a.key);
        if (w != RTCRtpTransceiverDirection::Unspecified && !a.value) dir = w;
      }
      // Port 0 is how a section is refused, and answered_locally then makes the transceiver
      // inactive.
      parts.media.answered_locally(*sections_[i], dir, m.port != 0);
      if (!parts.transport.dtls().started()) {
        if (auto setup = m.attributes.value("setup"))
          parts.transport.set_dtls_role(*setup == "passive" ? DtlsRole::Server : DtlsRole::Client);
      }
    }
  }
  // Announced after the mids are in place, since candidate_event reads them to label what
  // gathering finds.
  if (gathering_ == RTCIceGatheringState::New) set_gathering(parts, RTCIceGatheringState::Gathering);
  if (d.sdp_type == RTCSdpType::Answer) {
    // The answerer is the controlled side unless the peer is lite. After an offer of ours,
    // apply_remote does this step when the peer's answer arrives.
    if (auto r = start_ice(parts, now, false); !r) return r;
    parts.media.attach_streams();
  }
  return {};
}

// Puts the peer's description into effect. An offer rebuilds the section map in the peer's order,
// and ICE then waits until our own answer is applied. An answer keeps the map our offer set,
// settles each section in it and starts ICE at once.
Result<void> Negotiation::apply_remote(NegotiationContext& parts, Instant now, const RTCSessionDescription& d,
                                       RemoteSession rs) {
  const bool answer = d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer;
  if (answer && rs.media.size() != sections_.size())
    return fail(fmt::format("remote answer has {} media sections; the offer had {}", rs.media.size(),
                            sections_.size()));
  // A remote offer with new credentials restarts ICE on our side too.
  if (!answer && started_remote_ice_ && rs.ice && *rs.ice != *started_remote_ice_) {
    auto u = random_text(parts.crypto, 16);
    auto p = random_text(parts.crypto, 32);
    if (!u || !p) return fail("cannot make new ICE credentials");
    if (auto r = restart_agent(parts, now, {*u, *p}); !r) return r;
  }
  // The sections share one transport, so the first usable one supplies the fingerprints.
  for (const auto& m : rs.media) {
    if (m.rejected || (m.kind == MediaKind::Unspecified && !m.data_channel)) continue;
    parts.transport.set_remote_fingerprints(m.fingerprints);
    break;
  }
  if (!answer) {
    std::vector<std::optional<std::size_t>> mapped;
    const auto& transceivers = parts.media.transceivers();
    for (const auto& m : rs.media) {
      if (m.kind == MediaKind::Unspecified || m.rejected) {
        mapped.push_back(std::nullopt);
        continue;
      }
      std::optional<std::size_t> found;
      // Known mids are matched first, so a renegotiated section keeps its transceiver.
      for (std::size_t i = 0; i < transceivers.size() && !found; ++i) {
        if (transceivers[i].mid == m.mid) found = i;
      }
      // A new section then takes an unused transceiver of its kind that has no mid yet; failing
      // that, a receive-only one is added. Audio "0" and video "1" offered to a connection with
      // one fresh audio transceiver give sections_ {0, 1}, where index 1 is the added one.
      for (std::size_t i = 0; i < transceivers.size() && !found; ++i) {
        const auto& t = transceivers[i];
        bool taken = std::find(mapped.begin(), mapped.end(), std::optional<std::size_t>(i)) != mapped.end();
        if (!taken && !t.mid && !t.stopped && t.kind == m.kind) found = i;
      }
      if (!found) {
        auto index =
            parts.media.add_transceiver(m.kind, RTCRtpTransceiverDirection::Recvonly, std::nullopt, {});
        if (!index) return std::unexpected(index.error());
        found = *index;
      }
      parts.media.set_mid(*found, m.mid);
      parts.media.negotiate(*found, m);
      mapped.push_back(found);
    }
    sections_ = std::move(mapped);
    // The first data-channel section is answered; any further one is rejected.
    application_section_.reset();
    for (std::size_t i = 0; i < rs.media.size() && !application_section_; ++i) {
      if (rs.media[i].data_channel && !rs.media[i].rejected) application_section_ = i;
    }
    rejected_mids_.clear();
    section_media_.clear();
    for (std::size_t i = 0; i < rs.media.size(); ++i) {
      section_media_.push_back(rs.media[i].media);
      if (is_application(i)) {
        application_mid_ = rs.media[i].mid;
        continue;
      }
      if (!sections_[i]) rejected_mids_.push_back(rs.media[i].mid);
    }
  } else {
    for (std::size_t i = 0; i < rs.media.size(); ++i) {
      if (is_application(i)) {
        const auto& m = rs.media[i];
        if (m.rejected || !m.data_channel) {
          ZLOG_DEBUG(kTarget, "data channels refused by the remote answer");
          continue;
        }
        parts.data.set_negotiated(sctp_params_of(m));
        if (!parts.transport.dtls().started()) {
          // An answer has to settle who opens the DTLS handshake, so actpass is an error. We take
          // the opposite of the peer's role: if it is the client, we are the server.
          if (m.setup == DtlsRole::Auto)
            return fail("remote answer says a=setup:actpass; it must pick a role");
          if (m.setup)
            parts.transport.set_dtls_role(*m.setup == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client);
        }
        continue;
      }
      if (!sections_[i]) continue;
      const auto& m = rs.media[i];
      if (m.rejected) {
        parts.media.rejected_remotely(*sections_[i], parts.events);
        continue;
      }
      parts.media.negotiate(*sections_[i], m);
      parts.media.answered_remotely(*sections_[i], m.direction);
      if (!parts.transport.dtls().started()) {
        if (m.setup == DtlsRole::Auto) return fail("remote answer says a=setup:actpass; it must pick a role");
        if (m.setup)
          parts.transport.set_dtls_role(*m.setup == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client);
      }
    }
  }
  // Stored before the calls below: start_ice reads remote_, and learn_remote_tracks has to
  // register the peer's streams before attach_streams hands them to the chain.
  remote_ = std::move(rs);
  parts.media.learn_remote_tracks(*remote_, sections_);
  if (answer) {
    if (auto r = start_ice(parts, now, true); !r) return r;
    parts.media.attach_streams();
  }
  return {};
}

// Builds an offer and keeps the whole record in last_offer_, where set_local finds the section map
// and credentials that go with the text. A pending restart request is cleared when the offer is
// set, not here, so an offer that is never set does not use it up.
Result<RTCSessionDescription> Negotiation::create_offer(NegotiationContext& parts, bool ice_restart) {
  auto created = build_offer(parts, ice_restart || ice_restart_requested_);
  if (!created) return std::unexpected(created.error());
  // The text is copied out before the record is moved into last_offer_.
  RTCSessionDescription d{RTCSdpType::Offer, created->sdp};
  last_offer_ = std::move(*created);
  return d;
}

Result<RTCSessionDescription> Negotiation::create_answer(NegotiationContext& parts) {
  auto created = build_answer(parts);
  if (!created) return std::unexpected(created.error());
  RTCSessionDescription d{RTCSdpType::Answer, created->sdp};
  last_answer_ = std::move(*created);
  return d;
}

// Returns true when a description was applied and false for a rollback; the caller pumps the agent
// on true. The transition is checked before anything changes and signaling_ moves last, so a
// description that fails leaves the signalling state where it was.
Result<bool> Negotiation::set_local(NegotiationContext& parts, Instant now,
                                    RTCSessionDescription description) {
  auto next = next_signaling(signaling_, true, description.sdp_type);
  if (!next) return std::unexpected(transition_error(signaling_, true, description.sdp_type));
  if (description.sdp_type == RTCSdpType::Rollback) {
    pending_local_.reset();
    set_signaling(parts, *next);
    return false;
  }
  const bool offer = description.sdp_type == RTCSdpType::Offer;
  const auto& created = offer ? last_offer_ : last_answer_;
  if (!created)
    return fail(
        fmt::format("no {} was created to set as the local description", display_text(description.sdp_type)));
  if (description.sdp.empty()) description.sdp = created->sdp;
  if (auto r = apply_local(parts, now, description, *created); !r) return std::unexpected(r.error());
  if (offer) {
    pending_local_ = description;
    ice_restart_requested_ = false;
  } else {
    current_local_ = description;
    current_remote_ = pending_remote_;
    pending_local_.reset();
    pending_remote_.reset();
  }
  set_signaling(parts, *next);
  return true;
}

Result<bool> Negotiation::set_remote(NegotiationContext& parts, Instant now,
                                     RTCSessionDescription description) {
  auto next = next_signaling(signaling_, false, description.sdp_type);
  if (!next) return std::unexpected(transition_error(signaling_, false, description.sdp_type));
  if (description.sdp_type == RTCSdpType::Rollback) {
    pending_remote_.reset();
    set_signaling(parts, *next);
    return false;
  }
  auto remote = read_remote_description(description.sdp);
  if (!remote) return std::unexpected(remote.error());
  if (auto r = apply_remote(parts, now, description, std::move(*remote)); !r)
    return std::unexpected(r.error());
  if (description.sdp_type == RTCSdpType::Offer) {
    pending_remote_ = description;
  } else {
    current_remote_ = description;
    current_local_ = pending_local_;
    pending_local_.reset();
    pending_remote_.reset();
  }
  set_signaling(parts, *next);
  return true;
}

// --- the interface -----------------------------------------------------------

Result<RTCSessionDescription> Stack::create_offer(std::optional<RTCOfferOptions> options) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return std::unexpected(r.error());
  auto parts = s.parts();
  return s.negotiation->create_offer(parts, options && options->ice_restart);
}

Result<RTCSessionDescription> Stack::create_answer(std::optional<RTCAnswerOptions>) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return std::unexpected(r.error());
  auto parts = s.parts();
  return s.negotiation->create_answer(parts);
}

Result<void> Stack::set_local_description(Instant now, RTCSessionDescription description) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  auto parts = s.parts();
  auto applied = s.negotiation->set_local(parts, now, std::move(description));
  if (!applied) return std::unexpected(applied.error());
  // Pumped in the same call so that gathering or checks begun by the description are taken up now;
  // a rollback begins neither.
  if (*applied) s.pump_agent(s.clock);
  return {};
}

Result<void> Stack::set_remote_description(Instant now, RTCSessionDescription description) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  auto parts = s.parts();
  auto applied = s.negotiation->set_remote(parts, now, std::move(description));
  if (!applied) return std::unexpected(applied.error());
  if (*applied) s.pump_agent(s.clock);
  return {};
}

}  // namespace zelko::stack

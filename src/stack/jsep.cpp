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

Result<void> Stack::Impl::restart_agent(Instant now, IceCredentials credentials) {
  if (auto r = transport->agent().set_local_credentials(credentials.ufrag, credentials.pwd); !r) return r;
  if (auto r = transport->agent().restart(now, !settings.drop_local_candidates_on_ice_restart); !r) return r;
  local_ice = std::move(credentials);
  started_remote_ice.reset();
  transport->refresh_peer_context();  // the restart forgot the selected pair
  end_of_candidates = false;
  gathering = RTCIceGatheringState::New;  // the next local description gathers again
  ZLOG_DEBUG(kTarget, "ICE restart", log::field("ufrag", local_ice.ufrag));
  // Candidates kept across the restart belong to the new generation: the peer
  // forgot the old ones, so they are told again.
  for (const auto& c : transport->agent().local_candidates())
    emit(StackEventKind::IceCandidate, local_candidate_event(c));
  return {};
}

Result<void> Stack::Impl::start_ice(Instant now, bool controlling_role) {
  if (!remote || !remote->ice) return {};
  if (started_remote_ice && *started_remote_ice == *remote->ice) return {};
  if (remote->ice_lite) controlling_role = true;
  if (auto r = transport->agent().start_checks(now, controlling_role, remote->ice->ufrag, remote->ice->pwd);
      !r)
    return r;
  started_remote_ice = remote->ice;
  for (const auto& m : remote->media) {
    if (m.rejected) continue;
    for (const auto& text : m.candidates) {
      auto c = ice::Candidate::unmarshal(text);
      if (!c) {
        ZLOG_DEBUG(kTarget, "remote description candidate ignored", log::field("error", c.error().display()));
        continue;
      }
      transport->agent().add_remote_candidate(std::move(*c));
    }
  }
  return {};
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
        if (remote && i < remote->media.size()) data.set_negotiated(sctp_params_of(remote->media[i]));
        if (!transport->dtls().started()) {
          if (auto setup = m.attributes.value("setup"))
            transport->set_dtls_role(*setup == "passive" ? DtlsRole::Server : DtlsRole::Client);
        }
      }
      continue;
    }
    if (!sections[i]) {
      rejected_mids.push_back(mid);
      continue;
    }
    media->set_mid(*sections[i], mid);
    if (d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer) {
      RTCRtpTransceiverDirection dir = RTCRtpTransceiverDirection::Inactive;
      for (const auto& a : m.attributes.items) {
        auto w = direction_from_text(a.key);
        if (w != RTCRtpTransceiverDirection::Unspecified && !a.value) dir = w;
      }
      media->answered_locally(*sections[i], dir, m.port != 0);
      if (!transport->dtls().started()) {
        if (auto setup = m.attributes.value("setup"))
          transport->set_dtls_role(*setup == "passive" ? DtlsRole::Server : DtlsRole::Client);
      }
    }
  }
  if (gathering == RTCIceGatheringState::New) set_gathering(RTCIceGatheringState::Gathering);
  if (d.sdp_type == RTCSdpType::Answer) {
    if (auto r = start_ice(now, false); !r) return r;
    media->attach_streams();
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
    transport->set_remote_fingerprints(m.fingerprints);
    break;
  }
  if (!answer) {
    std::vector<std::optional<std::size_t>> mapped;
    const auto& transceivers = media->transceivers();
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
      media->set_mid(*found, m.mid);
      media->negotiate(*found, m);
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
        data.set_negotiated(sctp_params_of(m));
        if (!transport->dtls().started()) {
          if (m.setup == DtlsRole::Auto)
            return fail("remote answer says a=setup:actpass; it must pick a role");
          if (m.setup)
            transport->set_dtls_role(*m.setup == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client);
        }
        continue;
      }
      if (!sections[i]) continue;
      const auto& m = rs.media[i];
      if (m.rejected) {
        media->rejected_remotely(*sections[i], events);
        continue;
      }
      media->negotiate(*sections[i], m);
      media->answered_remotely(*sections[i], m.direction);
      if (!transport->dtls().started()) {
        if (m.setup == DtlsRole::Auto) return fail("remote answer says a=setup:actpass; it must pick a role");
        if (m.setup)
          transport->set_dtls_role(*m.setup == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client);
      }
    }
  }
  remote = std::move(rs);
  media->learn_remote_tracks(*remote, sections);
  if (answer) {
    if (auto r = start_ice(now, true); !r) return r;
    media->attach_streams();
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

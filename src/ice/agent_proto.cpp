// Inbound datagrams: local candidate, framing, authentication, role conflicts,
// peer-reflexive learning, and the answers the agent builds itself.
#include <algorithm>

#include "ice/agent.hpp"
#include "ice/agent_log.hpp"
#include "wire/stun_attributes.hpp"

namespace zelko::ice {

namespace stun = wire::stun;

namespace {

std::string_view transport_text(wire::TransportProtocol p) {
  return p == wire::TransportProtocol::Tcp ? "TCP" : "UDP";
}

wire::TransportProtocol transport_of(NetworkType t) {
  return is_tcp(t) ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp;
}

}  // namespace

Result<void> IceAgent::handle_read(const StampedDatagram& d) {
  const auto& ctx = d.transport;
  // 1. mDNS.
  if (ctx.peer_addr.port == 5353) {
    if (!mdns_conn_) return {};
    if (auto r = mdns_conn_->handle_read(d); !r) return r;
    handle_mdns_results(d.now);
    return {};
  }

  // 2. Which local candidate it arrived on.
  std::optional<std::size_t> local;
  for (std::size_t i = 0; i < local_candidates_.size() && !local; ++i) {
    const auto& c = local_candidates_[i];
    if (transport_of(c.network_type()) != ctx.transport_protocol) continue;
    if (c.tcp_type() == TcpType::Active && ctx.transport_protocol == wire::TransportProtocol::Tcp) {
      if (c.resolved_addr().ip == ctx.local_addr.ip) local = i;
      continue;
    }
    if (c.resolved_addr() == ctx.local_addr ||
        (c.related_address() && c.related_address()->address == ctx.local_addr.ip.to_string() &&
         c.related_address()->port == ctx.local_addr.port))
      local = i;
  }
  if (!local) {
    if (warn_local_.allow(d.now))
      ICE_LOG(Warn, kProtoTarget, "[{}]: Discarded message, not a valid local candidate from {}:{}", role(),
              transport_text(ctx.transport_protocol), ctx.local_addr.to_string());
    return fail("unhandled STUN packet");
  }
  const std::size_t li = *local;

  // 3. Framing.
  const auto& p = d.payload;
  bool stun_framed = p.size() >= 20 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
  if (!stun_framed) {
    if (auto ri = find_remote_by_address(ctx.peer_addr)) {
      remote_candidates_[*ri].set_last_received(d.now);
      if (warn_non_stun_.allow(d.now))
        ICE_LOG(Warn, kAgentTarget, "[{}]: non-STUN traffic message from a valid remote candidate from {}",
                role(), ctx.peer_addr.to_string());
    } else if (warn_non_stun_.allow(d.now)) {
      ICE_LOG(Warn, kAgentTarget, "[{}]: Discarded message, not a valid remote candidate from {}", role(),
              ctx.peer_addr.to_string());
    }
    return fail("non-STUN message from STUN server");
  }

  // 4. Decode.
  auto decoded = stun::Message::decode(p);
  if (!decoded) {
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: Failed to handle decode ICE from {} to {}: {}", role(),
              ctx.local_addr.to_string(), ctx.peer_addr.to_string(), decoded.error().text());
    return std::unexpected(decoded.error());
  }
  const stun::Message& m = *decoded;

  // 5. Method and class. An authentic 487 answer to one of our checks is the peer
  // settling a role conflict; every other error response is not acted upon.
  bool binding = m.method() == static_cast<std::uint16_t>(stun::Method::Binding);
  if (binding && m.message_class() == stun::MessageClass::ErrorResponse) {
    auto code = stun::get_error_code(m);
    if (code && code->code == 487 && remote_credentials_ && handle_role_conflict_response(d.now, m))
      return {};
  }
  if (!binding || m.message_class() == stun::MessageClass::ErrorResponse) {
    ICE_LOG(Trace, kAgentTarget, "[{}]: unhandled STUN from {} to {} class({}) method({})", role(),
            ctx.peer_addr.to_string(), local_candidates_[li].to_string(), stun::class_text(m.message_class()),
            stun::method_text(m.method()));
    return fail("unhandled STUN packet");
  }

  // 7. Credentials.
  if (!remote_credentials_) {
    ICE_LOG(Debug, kAgentTarget, "[{}]: ufrag_pwd.remote_credentials.is_none", role());
    return fail("password is empty");
  }

  // 8. Source.
  auto remote = find_remote_by_address(ctx.peer_addr);

  // 9. Success response. Role attributes on it are not looked at.
  if (m.message_class() == stun::MessageClass::SuccessResponse) {
    if (auto r = m.check_integrity(stun::short_term_key(remote_credentials_->pwd)); !r) {
      if (warn_remote_.allow(d.now))
        ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), ctx.peer_addr.to_string(),
                r.error().text());
      return r;
    }
    if (!remote) {
      if (warn_remote_.allow(d.now))
        ICE_LOG(Warn, kAgentTarget, "[{}]: discard success message from ({}), no such remote", role(),
                ctx.peer_addr.to_string());
      return fail("unhandled STUN packet");
    }
    handle_success_response(d.now, m, li, *remote, ctx.peer_addr);
    if (*remote < remote_candidates_.size()) remote_candidates_[*remote].set_last_received(d.now);
    return {};
  }

  // 10. Indication: keeps the candidate alive, nothing else.
  if (m.message_class() == stun::MessageClass::Indication) {
    if (remote) remote_candidates_[*remote].set_last_received(d.now);
    return {};
  }

  // 11. Request: authenticate first.
  auto username = stun::get_username(m);
  if (!username) {
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), ctx.peer_addr.to_string(),
              username.error().text());
    return std::unexpected(username.error());
  }
  std::string expected = local_ufrag_ + ":" + remote_credentials_->ufrag;
  if (*username != expected) {
    Error e(fmt::format("ErrMismatchUsername expected({}) actual({})", expected, *username));
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), ctx.peer_addr.to_string(),
              e.text());
    return std::unexpected(e);
  }
  if (auto r = m.check_integrity(stun::short_term_key(local_pwd_)); !r) {
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), ctx.peer_addr.to_string(),
              r.error().text());
    return r;
  }

  // Learn a peer-reflexive candidate for an authenticated unknown source.
  if (!remote) {
    CandidateConfig cfg;
    cfg.network = std::string(display_text(local_candidates_[li].network_type()));
    cfg.address = ctx.peer_addr.ip.to_string();
    cfg.port = ctx.peer_addr.port;
    cfg.component = local_candidates_[li].component();
    auto prflx = Candidate::new_peer_reflexive(std::move(cfg));
    if (!prflx) {
      ICE_LOG(Error, kAgentTarget, "[{}]: Failed to create new remote prflx candidate ({})", role(),
              prflx.error().text());
      return std::unexpected(prflx.error());
    }
    if (add_remote_candidate(std::move(*prflx))) remote = find_remote_by_address(ctx.peer_addr);
    ICE_LOG(Debug, kAgentTarget, "[{}]: adding a new peer-reflexive candidate: {} ", role(),
            ctx.peer_addr.to_string());
  }

  // Role conflict, settled as RFC 8445 section 7.3.1.1 says: the side with the
  // larger tie-breaker keeps (or takes) the controlling role; the other switches
  // or is told with a 487 to switch.
  bool has_controlling = m.has(stun::attr::kIceControlling);
  bool has_controlled = m.has(stun::attr::kIceControlled);
  if (is_controlling_ && has_controlling) {
    auto remote_tb = stun::get_tiebreaker(m, stun::attr::kIceControlling);
    if (!remote_tb) {
      ICE_LOG(Warn, kAgentTarget, "[{}]: Failed to get remote ICE-CONTROLLING attribute: {}", role(),
              remote_tb.error().text());
      return std::unexpected(remote_tb.error());
    }
    ICE_LOG(Debug, kAgentTarget,
            "[{}]: Role conflict detected (both controlling), local tiebreaker: {}, remote tiebreaker: {}",
            role(), tiebreaker_, *remote_tb);
    if (tiebreaker_ >= *remote_tb) {
      if (remote) {
        send_role_conflict(d.now, m, li, *remote);
        remote_candidates_[*remote].set_last_received(d.now);
      }
      return {};
    }
    ICE_LOG(Info, kAgentTarget,
            "[{}]: Switching from controlling to controlled due to role conflict (smaller tiebreaker)",
            role());
    switch_role(d.now);
  } else if (!is_controlling_ && has_controlled) {
    auto remote_tb = stun::get_tiebreaker(m, stun::attr::kIceControlled);
    if (!remote_tb) {
      ICE_LOG(Warn, kAgentTarget, "[{}]: Failed to get remote ICE-CONTROLLED attribute: {}", role(),
              remote_tb.error().text());
      return std::unexpected(remote_tb.error());
    }
    ICE_LOG(Debug, kAgentTarget,
            "[{}]: Role conflict detected (both controlled), local tiebreaker: {}, remote tiebreaker: {}",
            role(), tiebreaker_, *remote_tb);
    if (tiebreaker_ < *remote_tb) {
      if (remote) {
        send_role_conflict(d.now, m, li, *remote);
        remote_candidates_[*remote].set_last_received(d.now);
      }
      return {};
    }
    ICE_LOG(Info, kAgentTarget,
            "[{}]: Switching from controlled to controlling due to role conflict (larger tiebreaker)",
            role());
    switch_role(d.now);
  } else if (is_controlling_ && !has_controlling && m.has(stun::attr::kUseCandidate)) {
    ICE_LOG(Debug, kAgentTarget, "[controlling]: useCandidate && a.isControlling == true");
    return fail("unexpected STUN request message");
  }

  ICE_LOG(Trace, kAgentTarget, "[{}]: inbound STUN (Request) from {} to {}", role(),
          ctx.peer_addr.to_string(), local_candidates_[li].to_string());
  if (remote) {
    handle_binding_request(d.now, m, li, *remote);
    if (*remote < remote_candidates_.size()) remote_candidates_[*remote].set_last_received(d.now);
  }
  return {};
}

bool IceAgent::handle_role_conflict_response(Instant now, const stun::Message& m) {
  if (!m.check_integrity(stun::short_term_key(remote_credentials_->pwd))) return false;
  auto it = std::find_if(binding_requests_.begin(), binding_requests_.end(),
                         [&](const PendingRequest& r) { return r.tid == m.transaction_id(); });
  if (it == binding_requests_.end()) return false;
  bool sent_as_controlling = it->as_controlling;
  binding_requests_.erase(it);
  // Switch only when we still hold the role the request was sent in.
  if (sent_as_controlling == is_controlling_) {
    ICE_LOG(Info, kAgentTarget, "[{}]: Switching role after a 487 Role Conflict answer", role());
    switch_role(now);
  }
  check_now_ = true;
  return true;
}

void IceAgent::send_binding_success(Instant now, const stun::Message& request, std::size_t local,
                                    std::size_t remote) {
  auto bytes = stun::MessageBuilder(stun::kBindingSuccess, request.transaction_id())
                   .add_xor_address(stun::attr::kXorMappedAddress, remote_candidates_[remote].resolved_addr())
                   .add_message_integrity(stun::short_term_key(local_pwd_))
                   .add_fingerprint()
                   .build();
  if (!bytes) {
    ICE_LOG(Warn, kAgentTarget, "[{}]: Failed to handle inbound ICE from: {} to: {} error: {}", role(),
            local_candidates_[local].to_string(), remote_candidates_[remote].to_string(),
            bytes.error().text());
    return;
  }
  if (auto p = find_pair(local, remote)) ++check_list_[*p].responses_sent;
  queue_stun(now, std::move(*bytes), local, remote);
}

void IceAgent::send_role_conflict(Instant now, const stun::Message& request, std::size_t local,
                                  std::size_t remote) {
  auto bytes = stun::MessageBuilder(stun::kBindingError, request.transaction_id())
                   .add_error_code(487, stun::reason_phrase(487))
                   .add_message_integrity(stun::short_term_key(local_pwd_))
                   .add_fingerprint()
                   .build();
  if (!bytes) {
    ICE_LOG(Warn, kAgentTarget, "[{}]: Failed to send role conflict error from: {} to: {} error: {}", role(),
            local_candidates_[local].to_string(), remote_candidates_[remote].to_string(),
            bytes.error().text());
    return;
  }
  ICE_LOG(Debug, kAgentTarget, "[{}]: Sent 487 Role Conflict error from {} to {}", role(),
          local_candidates_[local].to_string(), remote_candidates_[remote].to_string());
  queue_stun(now, std::move(*bytes), local, remote);
}

void IceAgent::ping_all(Instant now) {
  std::vector<std::pair<std::size_t, std::size_t>> collected;
  for (auto& p : check_list_) {
    if (p.state == CandidatePairState::Waiting) p.state = CandidatePairState::InProgress;
    if (p.state != CandidatePairState::InProgress) continue;
    if (p.binding_request_count > max_binding_requests_) {
      ICE_LOG(
          Trace, kAgentTarget,
          "[{}]: max requests reached for pair {} (local_addr {} <-> remote_addr {}), marking it as failed",
          role(), p.to_string(), local_candidates_[p.local].resolved_addr().to_string(),
          remote_candidates_[p.remote].resolved_addr().to_string());
      p.state = CandidatePairState::Failed;
    } else {
      ++p.binding_request_count;
      collected.emplace_back(p.local, p.remote);
    }
  }
  if (check_list_.empty())
    ICE_LOG(Warn, kAgentTarget,
            "[{}]: pingAllCandidates called with no candidate pairs. Connection is not possible yet.",
            role());
  if (!collected.empty()) {
    ICE_LOG(Trace, kAgentTarget, "[{}]: pinging all {} candidates", role(), collected.size());
    for (auto [l, r] : collected) ping_candidate(now, l, r);
  }
}

}  // namespace zelko::ice

// Inbound datagrams: local candidate, framing, authentication, role conflicts,
// peer-reflexive learning, and the answers the agent builds itself.
#include <algorithm>

#include "ice/agent.hpp"
#include "ice/agent_log.hpp"
#include "wire/stun_attributes.hpp"

namespace zelko::ice {

namespace stun = wire::stun;

namespace {

// Every value other than Tcp reads as "UDP"; the text is used for the log line in
// arrival_candidate.
std::string_view transport_text(wire::TransportProtocol p) {
  return p == wire::TransportProtocol::Tcp ? "TCP" : "UDP";
}

wire::TransportProtocol transport_of(NetworkType t) {
  return is_tcp(t) ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp;
}

}  // namespace

// Each stage either ends the datagram with a result or passes it on. The order matters: the local
// index must be known before screening and learning can use it, and remote_credentials_ must be
// set before a stage dereferences it. A successful return means the datagram was dealt with, not
// that an answer was queued.
Result<void> IceAgent::handle_read(const StampedDatagram& d) {
  // 5353 is the mDNS port. These datagrams branch off first, so they need not match a local
  // candidate or carry STUN framing.
  if (d.transport.peer_addr.port == 5353) return handle_mdns_read(d);
  const auto local = arrival_candidate(d);
  if (!local) return fail("unhandled STUN packet");
  if (!is_stun_framed(d.payload)) return discard_non_stun(d);
  auto decoded = decode_inbound(d);
  if (!decoded) return std::unexpected(decoded.error());
  const stun::Message& m = *decoded;
  // Runs before the credentials check below, so a 487 answer is handled here and the screening has
  // to test remote_credentials_ for itself.
  if (auto outcome = screen_method_and_class(d, m, *local)) return *outcome;
  if (!remote_credentials_) {
    ICE_LOG(Debug, kAgentTarget, "[{}]: ufrag_pwd.remote_credentials.is_none", role());
    return fail("password is empty");
  }
  // May be empty. A success response from an unknown address is then refused, an indication has
  // nothing to refresh, and a request goes on to learn the address.
  auto remote = find_remote_by_address(d.transport.peer_addr);
  if (m.message_class() == stun::MessageClass::SuccessResponse) return accept_success(d, m, *local, remote);
  if (m.message_class() == stun::MessageClass::Indication) {
    // Keeps the candidate alive, nothing else.
    if (remote) remote_candidates_[*remote].set_last_received(d.now);
    return {};
  }
  // Must come before learn_peer_reflexive, so that a request with a wrong username or integrity
  // value adds no candidate to the remote list.
  if (auto r = authenticate_request(d, m); !r) return r;
  if (!remote) {
    auto learned = learn_peer_reflexive(d, *local);
    if (!learned) return std::unexpected(learned.error());
    remote = *learned;
  }
  // The role is settled before the request is handled. After a switch this returns nothing, and
  // the same request carries on below under the new role.
  if (auto outcome = settle_role_conflict(d, m, *local, remote)) return *outcome;
  ICE_LOG(Trace, kAgentTarget, "[{}]: inbound STUN (Request) from {} to {}", role(),
          d.transport.peer_addr.to_string(), local_candidates_[*local].to_string());
  // Still empty when the learned candidate was not admitted. The request then gets no answer, yet
  // the call succeeds.
  if (remote) {
    handle_binding_request(d.now, m, *local, *remote);
    // The index was taken before handle_binding_request ran, so it is checked against the current
    // size in case that call shortened the list.
    if (*remote < remote_candidates_.size()) remote_candidates_[*remote].set_last_received(d.now);
  }
  return {};
}

Result<void> IceAgent::handle_mdns_read(const StampedDatagram& d) {
  // Without an mDNS connection the datagram is dropped and counts as success.
  if (!mdns_conn_) return {};
  if (auto r = mdns_conn_->handle_read(d); !r) return r;
  // handle_read on the connection only takes the datagram in; whatever it resolved is picked up
  // here, at the same instant.
  handle_mdns_results(d.now);
  return {};
}

// Returns the index of the first match in list order. The transport must agree first, so a UDP and
// a TCP candidate on the same address and port are not confused.
std::optional<std::size_t> IceAgent::arrival_candidate(const StampedDatagram& d) {
  const auto& ctx = d.transport;
  for (std::size_t i = 0; i < local_candidates_.size(); ++i) {
    const auto& c = local_candidates_[i];
    if (transport_of(c.network_type()) != ctx.transport_protocol) continue;
    // An active TCP candidate opens connections from a port picked at connect time, so only the ip
    // is compared. A candidate listed with port 9 still matches a connection whose local port is
    // 51000.
    if (c.tcp_type() == TcpType::Active && ctx.transport_protocol == wire::TransportProtocol::Tcp) {
      if (c.resolved_addr().ip == ctx.local_addr.ip) return i;
      continue;
    }
    // A candidate seen through a NAT or relay has a public address, while its datagrams arrive on
    // the local socket behind it. The related address names that socket, so it matches too. Its ip
    // is held as text, hence the to_string comparison.
    if (c.resolved_addr() == ctx.local_addr ||
        (c.related_address() && c.related_address()->address == ctx.local_addr.ip.to_string() &&
         c.related_address()->port == ctx.local_addr.port))
      return i;
  }
  if (warn_local_.allow(d.now))
    ICE_LOG(Warn, kProtoTarget, "[{}]: Discarded message, not a valid local candidate from {}:{}", role(),
            transport_text(ctx.transport_protocol), ctx.local_addr.to_string());
  return std::nullopt;
}

bool IceAgent::is_stun_framed(std::span<const std::uint8_t> p) {
  // A STUN header is 20 bytes long and carries the magic cookie 0x2112A442 in bytes 4 to 7, most
  // significant byte first. The size test comes first and keeps the four reads in range. Nothing
  // else in the header is looked at here.
  return p.size() >= 20 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

// Ends in a failure for known and unknown peers alike; the difference is that a known one is
// marked as heard, so other traffic from it also counts as a sign of life. Both log lines share
// one limiter, so either can silence the other for a second.
Result<void> IceAgent::discard_non_stun(const StampedDatagram& d) {
  const auto& peer = d.transport.peer_addr;
  if (auto ri = find_remote_by_address(peer)) {
    remote_candidates_[*ri].set_last_received(d.now);
    if (warn_non_stun_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: non-STUN traffic message from a valid remote candidate from {}",
              role(), peer.to_string());
  } else if (warn_non_stun_.allow(d.now)) {
    ICE_LOG(Warn, kAgentTarget, "[{}]: Discarded message, not a valid remote candidate from {}", role(),
            peer.to_string());
  }
  return fail("non-STUN message from STUN server");
}

Result<wire::stun::Message> IceAgent::decode_inbound(const StampedDatagram& d) {
  // A decoding error is only logged here, at the limited rate; the result goes back unchanged and
  // handle_read passes the error on.
  auto decoded = stun::Message::decode(d.payload);
  if (!decoded && warn_remote_.allow(d.now))
    ICE_LOG(Warn, kAgentTarget, "[{}]: Failed to handle decode ICE from {} to {}: {}", role(),
            d.transport.local_addr.to_string(), d.transport.peer_addr.to_string(), decoded.error().text());
  return decoded;
}

// An authentic 487 answer to one of our checks is the peer settling a role
// conflict; every other error response, and every other method, is not acted upon.
std::optional<Result<void>> IceAgent::screen_method_and_class(const StampedDatagram& d,
                                                              const wire::stun::Message& m,
                                                              std::size_t local) {
  const bool binding = m.method() == static_cast<std::uint16_t>(stun::Method::Binding);
  if (binding && m.message_class() == stun::MessageClass::ErrorResponse) {
    auto code = stun::get_error_code(m);
    // remote_credentials_ is tested before the call because the handler dereferences it. A 487
    // that the handler turns down falls through to the refusal below, like any other error
    // response.
    if (code && code->code == 487 && remote_credentials_ && handle_role_conflict_response(d.now, m))
      return Result<void>{};
  }
  if (!binding || m.message_class() == stun::MessageClass::ErrorResponse) {
    ICE_LOG(Trace, kAgentTarget, "[{}]: unhandled STUN from {} to {} class({}) method({})", role(),
            d.transport.peer_addr.to_string(), local_candidates_[local].to_string(),
            stun::class_text(m.message_class()), stun::method_text(m.method()));
    return fail("unhandled STUN packet");
  }
  // What gets this far is a Binding request, success response or indication.
  return std::nullopt;
}

// Role attributes on a success response are not looked at.
Result<void> IceAgent::accept_success(const StampedDatagram& d, const wire::stun::Message& m,
                                      std::size_t local, std::optional<std::size_t> remote) {
  const auto& peer = d.transport.peer_addr;
  // The answering side signs with its own password, so a response is verified with the remote one.
  // authenticate_request uses the local password for the opposite direction.
  if (auto r = m.check_integrity(stun::short_term_key(remote_credentials_->pwd)); !r) {
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), peer.to_string(),
              r.error().text());
    return r;
  }
  // Unlike a request, a response from an unknown address teaches no candidate and is refused even
  // though its integrity holds.
  if (!remote) {
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard success message from ({}), no such remote", role(),
              peer.to_string());
    return fail("unhandled STUN packet");
  }
  handle_success_response(d.now, m, local, *remote, peer);
  // Guards against handle_success_response having shortened the remote list since the index was
  // found.
  if (*remote < remote_candidates_.size()) remote_candidates_[*remote].set_last_received(d.now);
  return {};
}

// Expects remote_credentials_ to be set, which handle_read has checked. A failure at any step is
// returned without an answer being queued to the peer.
Result<void> IceAgent::authenticate_request(const StampedDatagram& d, const wire::stun::Message& m) {
  const auto& peer = d.transport.peer_addr;
  auto username = stun::get_username(m);
  if (!username) {
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), peer.to_string(),
              username.error().text());
    return std::unexpected(username.error());
  }
  // The receiver's ufrag comes first, then the sender's. With local "abcd" and remote "wxyz", the
  // request must carry "abcd:wxyz"; "wxyz:abcd" is refused.
  const std::string expected = local_ufrag_ + ":" + remote_credentials_->ufrag;
  if (*username != expected) {
    Error e(fmt::format("ErrMismatchUsername expected({}) actual({})", expected, *username));
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), peer.to_string(), e.text());
    return std::unexpected(e);
  }
  // A check is signed with the password of the side that receives it, so here that is the local
  // one.
  if (auto r = m.check_integrity(stun::short_term_key(local_pwd_)); !r) {
    if (warn_remote_.allow(d.now))
      ICE_LOG(Warn, kAgentTarget, "[{}]: discard message from ({}), {}", role(), peer.to_string(),
              r.error().text());
    return r;
  }
  return {};
}

// An authenticated request from an unknown source: its address becomes a
// peer-reflexive candidate (none when it could not be admitted).
Result<std::optional<std::size_t>> IceAgent::learn_peer_reflexive(const StampedDatagram& d,
                                                                  std::size_t local) {
  const auto& peer = d.transport.peer_addr;
  CandidateConfig cfg;
  // Network type and component are taken over from the local candidate the request arrived on;
  // only the address and port come from the sender.
  cfg.network = std::string(display_text(local_candidates_[local].network_type()));
  cfg.address = peer.ip.to_string();
  cfg.port = peer.port;
  cfg.component = local_candidates_[local].component();
  auto prflx = Candidate::new_peer_reflexive(std::move(cfg));
  if (!prflx) {
    ICE_LOG(Error, kAgentTarget, "[{}]: Failed to create new remote prflx candidate ({})", role(),
            prflx.error().text());
    return std::unexpected(prflx.error());
  }
  std::optional<std::size_t> remote;
  // add_remote_candidate tells only whether it took the candidate, so the index is looked up by
  // address. A refusal leaves it empty, which is still a successful result.
  if (add_remote_candidate(std::move(*prflx))) remote = find_remote_by_address(peer);
  ICE_LOG(Debug, kAgentTarget, "[{}]: adding a new peer-reflexive candidate: {} ", role(), peer.to_string());
  return remote;
}

// Settled as RFC 8445 section 7.3.1.1 says: the side with the larger
// tie-breaker keeps (or takes) the controlling role; the other switches or is
// told with a 487 to switch. The outcome when the request goes no further.
std::optional<Result<void>> IceAgent::settle_role_conflict(const StampedDatagram& d,
                                                           const wire::stun::Message& m, std::size_t local,
                                                           std::optional<std::size_t> remote) {
  const bool has_controlling = m.has(stun::attr::kIceControlling);
  const bool has_controlled = m.has(stun::attr::kIceControlled);
  // Sends the 487 and marks the peer as heard. Without a remote index there is no destination, so
  // the request ends unanswered.
  auto answer_conflict = [&] {
    if (remote) {
      send_role_conflict(d.now, m, local, *remote);
      remote_candidates_[*remote].set_last_received(d.now);
    }
  };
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
    // A tie counts as larger. With a local value of 9 against 5, or 5 against 5, the agent stays
    // controlling and answers 487; with 3 against 5 it switches to controlled and goes on with the
    // request.
    if (tiebreaker_ >= *remote_tb) {
      answer_conflict();
      return Result<void>{};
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
    // The mirror of the case above: 3 against 5 stays controlled and answers 487, while 9 against
    // 5, or 5 against 5, takes the controlling role.
    if (tiebreaker_ < *remote_tb) {
      answer_conflict();
      return Result<void>{};
    }
    ICE_LOG(Info, kAgentTarget,
            "[{}]: Switching from controlled to controlling due to role conflict (larger tiebreaker)",
            role());
    switch_role(d.now);
  } else if (is_controlling_ && !has_controlling && m.has(stun::attr::kUseCandidate)) {
    ICE_LOG(Debug, kAgentTarget, "[controlling]: useCandidate && a.isControlling == true");
    return fail("unexpected STUN request message");
  }
  return std::nullopt;
}

bool IceAgent::handle_role_conflict_response(Instant now, const stun::Message& m) {
  // Checked before the lookup, so a 487 that fails integrity leaves the pending request in place
  // for its real answer.
  if (!m.check_integrity(stun::short_term_key(remote_credentials_->pwd))) return false;
  auto it = std::find_if(binding_requests_.begin(), binding_requests_.end(),
                         [&](const PendingRequest& r) { return r.tid == m.transaction_id(); });
  if (it == binding_requests_.end()) return false;
  // Copied out because the erase invalidates the iterator. It matters when several checks are in
  // flight: if two sent as controlling both draw a 487, the first makes the agent controlled, and
  // the second no longer matches the current role, so it does not switch back.
  bool sent_as_controlling = it->as_controlling;
  binding_requests_.erase(it);
  // Switch only when we still hold the role the request was sent in.
  if (sent_as_controlling == is_controlling_) {
    ICE_LOG(Info, kAgentTarget, "[{}]: Switching role after a 487 Role Conflict answer", role());
    switch_role(now);
  }
  // Set for every authentic 487 that matched a request, even when the role had already changed.
  check_now_ = true;
  return true;
}

void IceAgent::send_binding_success(Instant now, const stun::Message& request, std::size_t local,
                                    std::size_t remote) {
  // Reusing the request's transaction id lets the peer match the answer to its check, and the
  // mapped address tells it where its request appeared to come from. Integrity covers the
  // attributes before it and the fingerprint must be last, so the order of these calls is fixed.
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
  // Counted only once the message was built. A missing pair just skips the count; the answer is
  // queued anyway.
  if (auto p = find_pair(local, remote)) ++check_list_[*p].responses_sent;
  queue_stun(now, std::move(*bytes), local, remote);
}

void IceAgent::send_role_conflict(Instant now, const stun::Message& request, std::size_t local,
                                  std::size_t remote) {
  // Signed with the local password, which the peer knows as its remote one and needs to accept the
  // 487. If building fails, the conflict is logged and the peer gets no answer.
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
    // A waiting pair is started and pinged in the same pass. Pairs in any state other than these
    // two are skipped.
    if (p.state == CandidatePairState::Waiting) p.state = CandidatePairState::InProgress;
    if (p.state != CandidatePairState::InProgress) continue;
    // Tested before the increment, so one request more than the limit goes out. With a limit of 7
    // and a count starting at 0, passes one to eight each send a check, and the ninth finds 8 > 7
    // and fails the pair.
    if (p.binding_request_count > max_binding_requests_) {
      ICE_LOG(
          Trace, kAgentTarget,
          "[{}]: max requests reached for pair {} (local_addr {} <-> remote_addr {}), marking it as failed",
          role(), p.to_string(), local_candidates_[p.local].resolved_addr().to_string(),
          remote_candidates_[p.remote].resolved_addr().to_string());
      p.state = CandidatePairState::Failed;
    } else {
      ++p.binding_request_count;
      // Candidate indices are gathered first and pinged after the loop, so ping_candidate never
      // runs while check_list_ is being iterated.
      collected.emplace_back(p.local, p.remote);
    }
  }
  // Every call starts so until the first remote candidate arrives: not trouble.
  if (check_list_.empty())
    ICE_LOG(Debug, kAgentTarget,
            "[{}]: pingAllCandidates called with no candidate pairs. Connection is not possible yet.",
            role());
  if (!collected.empty()) {
    ICE_LOG(Trace, kAgentTarget, "[{}]: pinging all {} candidates", role(), collected.size());
    for (auto [l, r] : collected) ping_candidate(now, l, r);
  }
}

}  // namespace zelko::ice

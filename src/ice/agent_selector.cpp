// The role-dependent half of the agent: checks, nomination, keepalives and the
// handling of authenticated requests and success responses.
#include <algorithm>

#include "ice/agent.hpp"
#include "ice/agent_log.hpp"
#include "wire/stun_attributes.hpp"

namespace zelko::ice {

namespace stun = wire::stun;
using namespace std::chrono_literals;

// Serves ping_candidate and nominate_pair. It dereferences remote_credentials_ without a test, so
// both callers return early when it is empty, and a new caller must do the same.
Result<std::vector<std::uint8_t>> IceAgent::build_check(std::size_t local, bool nominate) const {
  stun::MessageBuilder b(stun::kBindingRequest, stun::TransactionId::random());
  // The receiver's ufrag comes first: remote "abcd" and local "wxyz" give "abcd:wxyz".
  b.add_username(remote_credentials_->ufrag + ":" + local_ufrag_);
  if (nominate) b.add_use_candidate();
  if (is_controlling_) {
    b.add_ice_controlling(tiebreaker_);
  } else {
    b.add_ice_controlled(tiebreaker_);
  }
  std::uint32_t prio = local_candidates_[local].priority();
  // A nomination carries the local priority recorded in the nominated pair instead of asking the
  // candidate again.
  if (nominate && nominated_pair_) prio = check_list_[*nominated_pair_].local_priority;
  b.add_priority(prio);
  // STUN fixes this order: the integrity code covers only what precedes it, and the fingerprint
  // must be the last attribute. The key is the remote password, because the receiver verifies with
  // its own.
  b.add_message_integrity(stun::short_term_key(remote_credentials_->pwd));
  b.add_fingerprint();
  return b.build();
}

// Serves both ordinary checks and keepalives. When the request cannot be sent for lack of
// credentials or a failed build, it is logged and dropped, and the caller simply tries again on a
// later tick.
void IceAgent::ping_candidate(Instant now, std::size_t local, std::size_t remote) {
  ICE_LOG(Trace, kSelectorTarget, "[{}]: ping_candidate", role());
  if (!remote_credentials_) {
    ICE_LOG(Error, kSelectorTarget, "ufrag_pwd.remote_credentials is none");
    return;
  }
  auto msg = build_check(local, false);
  if (!msg) {
    ICE_LOG(Error, kSelectorTarget, "{}", msg.error().text());
    return;
  }
  send_binding_request(now, std::move(*msg), false, local, remote);
}

// Asks the peer to use nominated_pair_ but selects nothing itself; handle_success_response does
// that when the answer arrives. Callers set nominated_pair_ first, and they may repeat the call,
// as contact_candidates does until a pair is selected.
void IceAgent::nominate_pair(Instant now) {
  if (!remote_credentials_) {
    ICE_LOG(Error, kSelectorTarget, "ufrag_pwd.remote_credentials is none");
    return;
  }
  if (!nominated_pair_) return;
  const auto& p = check_list_[*nominated_pair_];
  auto msg = build_check(p.local, true);
  if (!msg) {
    ICE_LOG(Error, kSelectorTarget, "{}", msg.error().text());
    return;
  }
  ICE_LOG(Trace, kSelectorTarget, "ping STUN (nominate candidate pair from {} to {}",
          local_candidates_[p.local].to_string(), remote_candidates_[p.remote].to_string());
  send_binding_request(now, std::move(*msg), true, p.local, p.remote);
}

// Holds a candidate back until its type has had its waiting time since start_time_. Outside
// follow_peer, a pair is nominated only when both its ends pass, so callers ask once with local
// true and once with local false; the flag decides which list index refers to.
bool IceAgent::is_nominatable(Instant now, std::size_t index, bool local) const {
  const auto& c = local ? local_candidates_[index] : remote_candidates_[index];
  Duration wait;
  switch (c.candidate_type()) {
    case CandidateType::Host:
      wait = host_acceptance_wait_;
      break;
    case CandidateType::ServerReflexive:
      wait = server_reflexive_acceptance_wait_;
      break;
    case CandidateType::PeerReflexive:
      wait = peer_reflexive_acceptance_wait_;
      break;
    case CandidateType::Relay:
      wait = relay_acceptance_wait_;
      break;
    default:
      ICE_LOG(Error, kSelectorTarget, "is_nominatable invalid candidate type {}",
              display_text(c.candidate_type()));
      return false;
  }
  Duration elapsed = wire::elapsed_since(now, start_time_);
  // The wait must be exceeded: with a wait of 500 ms, exactly 500 ms is still too early.
  if (elapsed > wait) return true;
  // A relay candidate can pass before its own wait ends, once no direct pair is left to hope for.
  // With a 2 s wait and every direct pair Failed it passes at 1.1 s; a single direct pair in any
  // other state holds it back.
  if (c.candidate_type() == CandidateType::Relay && elapsed > Duration(1s)) {
    for (const auto& p : check_list_) {
      bool relayed = local_candidates_[p.local].candidate_type() == CandidateType::Relay ||
                     remote_candidates_[p.remote].candidate_type() == CandidateType::Relay;
      if (!relayed && p.state != CandidatePairState::Failed) return false;
    }
    return true;
  }
  return false;
}

void IceAgent::check_keepalive(Instant now) {
  if (!selected_pair_ || keepalive_interval_ == Duration::zero()) return;
  if (wire::elapsed_since(now, last_keepalive_) < keepalive_interval_) return;
  // Set before sending, so a keepalive that cannot be built also waits a full interval instead of
  // being retried on each call. keepalives_sent likewise counts attempts.
  last_keepalive_ = now;
  auto& p = check_list_[*selected_pair_];
  ++p.keepalives_sent;
  ping_candidate(now, p.local, p.remote);
}

// Looks for a replacement once the selected pair has been silent for longer than
// disconnected_timeout_; a zero timeout turns this off. The controlled side moves at once, while
// the controlling side must nominate and wait for the answer.
void IceAgent::follow_peer(Instant now) {
  if (disconnected_timeout_ == Duration::zero() || selected_silence(now) <= disconnected_timeout_) return;
  const auto working = working_pair(now);
  // The controlled side may take it: the controlling side's checks reach it there.
  if (!is_controlling_) {
    if (working) move_selected_pair(*working, now);
    return;
  }
  if (working) {
    // The selection moves when the nomination is answered (handle_success_response);
    // it is sent again every tick until then.
    if (nominated_pair_ != working)
      ICE_LOG(Info, kSelectorTarget, "[{}]: selected pair went silent; nominating a pair that works: {}",
              role(), check_list_[*working].to_string());
    nominated_pair_ = *working;
    nominate_pair(now);
    return;
  }
  // Check the pairs the peer is heard on now: their answers make them work.
  for (std::size_t i = 0; i < check_list_.size(); ++i) {
    const auto& p = check_list_[i];
    const auto heard = remote_candidates_[p.remote].last_received();
    // Skips the silent pair itself, remotes never heard from, and remotes last heard too long ago.
    // The time belongs to the remote candidate, so every other pair that shares a recently heard
    // remote gets a check.
    if (i == selected_pair_ || !heard || wire::elapsed_since(now, *heard) > disconnected_timeout_) continue;
    ping_candidate(now, p.local, p.remote);
  }
}

// One tick, which takes the first stage that applies: look after the selected pair, repeat a
// pending nomination, or nominate the best succeeded pair. Until that pair passes is_nominatable
// at both ends, all pairs keep being pinged.
void IceAgent::contact_candidates(Instant now) {
  if (lite_) ICE_LOG(Trace, kSelectorTarget, "now falling back to full agent");
  if (selected_pair_) {
    // Runs first because it may replace the selected pair; the two steps after it then act on the
    // pair now in use.
    follow_peer(now);
    check_selected_pair(now);
    check_keepalive(now);
    return;
  }
  if (nominated_pair_) {
    nominate_pair(now);
    return;
  }
  auto best = best_succeeded_pair();
  if (!best || !is_nominatable(now, check_list_[*best].local, true) ||
      !is_nominatable(now, check_list_[*best].remote, false)) {
    ping_all(now);
    return;
  }
  auto& p = check_list_[*best];
  ICE_LOG(Trace, kSelectorTarget, "Nominatable pair found, nominating ({}, {})",
          local_candidates_[p.local].to_string(), remote_candidates_[p.remote].to_string());
  p.nominated = true;
  // From here on later ticks take the nominated_pair_ branch above, so ping_all stops until an
  // answer selects the pair.
  nominated_pair_ = *best;
  nominate_pair(now);
}

// Answers the peer's check and also uses it as a trigger. The controlled side pings back, or
// selects the pair when the peer nominates one that its own check has already proven. The
// controlling side may start a nomination.
void IceAgent::handle_binding_request(Instant now, const stun::Message& m, std::size_t local,
                                      std::size_t remote) {
  if (!is_controlling_) {
    auto pi = find_pair(local, remote);
    if (!pi) {
      add_pair(local, remote);
      // This relies on add_pair appending, as does the use of back() in the controlling branch
      // below.
      pi = check_list_.size() - 1;
    }
    ++check_list_[*pi].requests_received;
    if (m.has(stun::attr::kUseCandidate)) {
      if (check_list_[*pi].state == CandidatePairState::Succeeded) {
        // The controlling side may nominate another pair later (a browser does when
        // it moves to a better one): follow it, so that both ends use one route.
        if (selected_pair_ != *pi) {
          if (selected_pair_) {
            ICE_LOG(Debug, kSelectorTarget, "[{}]: nomination moved to {}", role(),
                    check_list_[*pi].to_string());
            // One nominated pair: it is the route the statistics report.
            check_list_[*selected_pair_].nominated = false;
          }
          set_selected_pair(*pi, now);
        }
        send_binding_success(now, m, local, remote);
      } else {
        // The nomination stays unanswered because this side's own check of the pair has not
        // succeeded yet. Once the ping is answered the pair is Succeeded, and the next repeat of
        // the nomination selects it.
        ping_candidate(now, local, remote);
      }
    } else {
      send_binding_success(now, m, local, remote);
      // Checking back at once lets the pair reach Succeeded before a nomination for it arrives.
      ping_candidate(now, local, remote);
    }
    return;
  }

  send_binding_success(now, m, local, remote);
  ICE_LOG(Trace, kSelectorTarget, "controllingSelector: sendBindingSuccess");
  auto pi = find_pair(local, remote);
  if (!pi) {
    ICE_LOG(Trace, kSelectorTarget, "controllingSelector: addPair");
    add_pair(local, remote);
    ++check_list_.back().requests_received;
    return;
  }
  auto& p = check_list_[*pi];
  ++p.requests_received;
  ICE_LOG(Trace, kSelectorTarget, "controllingSelector: after findPair {}, p.state: {}, {}", p.to_string(),
          display_text(p.state), !nominated_pair_.has_value());
  // Only a proven pair goes on, and only while nothing is nominated or selected, so a late request
  // cannot override an earlier choice.
  if (p.state != CandidatePairState::Succeeded || nominated_pair_ || selected_pair_) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < check_list_.size(); ++i) {
    // Pairs still being checked compete too, not just succeeded ones. If this pair has priority
    // 100 and a waiting one has 200, nothing is nominated here. On a tie the lower index stays.
    if (check_list_[i].state == CandidatePairState::Failed) continue;
    if (!best || check_list_[i].priority() > check_list_[*best].priority()) best = i;
  }
  if (!best) {
    ICE_LOG(Trace, kSelectorTarget, "No best pair available");
    return;
  }
  ICE_LOG(Trace, kSelectorTarget, "controllingSelector: getBestAvailableCandidatePair {}", *best);
  if (*best != *pi || !is_nominatable(now, p.local, true) || !is_nominatable(now, p.remote, false)) return;
  ICE_LOG(Trace, kSelectorTarget,
          "The candidate ({}, {}) is the best candidate available, marking it as nominated", p.local,
          p.remote);
  nominated_pair_ = *pi;
  nominate_pair(now);
}

// Matches an answer to its pending request and marks the pair Succeeded. On the controlling side,
// an answered nomination then selects the pair, and an answered plain check may start a
// nomination. The controlled side stops after recording the result, as it waits for the peer to
// nominate.
void IceAgent::handle_success_response(Instant now, const stun::Message& m, std::size_t local,
                                       std::size_t remote, const SocketAddr& source) {
  expire_binding_requests(now);
  auto it = std::find_if(binding_requests_.begin(), binding_requests_.end(),
                         [&](const PendingRequest& r) { return r.tid == m.transaction_id(); });
  if (it == binding_requests_.end()) {
    if (warn_remote_.allow(now))
      ICE_LOG(Warn, kSelectorTarget, "discard message from ({}), unknown TransactionID 0x{}",
              remote_candidates_[remote].to_string(), m.transaction_id().debug_text());
    return;
  }
  // Copied because the erase invalidates the iterator while destination, sent and use_candidate
  // are still read below. With the entry gone, a second copy of the same response ends in the
  // unknown-transaction branch.
  PendingRequest req = *it;
  binding_requests_.erase(it);
  // An answer proves the route only if it comes from the address the request went to.
  if (!(req.destination == source)) {
    ICE_LOG(Debug, kSelectorTarget,
            "discard message: transaction source and destination does not match expected({}), actual({})",
            req.destination.to_string(), source.to_string());
    return;
  }
  ICE_LOG(Trace, kSelectorTarget, "inbound STUN (SuccessResponse) from {} to {}",
          remote_candidates_[remote].to_string(), local_candidates_[local].to_string());
  auto pi = find_pair(local, remote);
  if (!pi) {
    ICE_LOG(Error, kSelectorTarget, "Success response from invalid candidate pair");
    return;
  }
  auto& p = check_list_[*pi];
  p.state = CandidatePairState::Succeeded;
  p.last_answered = now;
  Duration rtt = wire::elapsed_since(now, req.sent);
  p.record_round_trip(rtt);
  auto rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  if (!is_controlling_) {
    ICE_LOG(Trace, kSelectorTarget,
            "Found valid candidate pair: {} (local_addr {} <-> remote_addr {}), rtt: {}ms", p.to_string(),
            local_candidates_[local].resolved_addr().to_string(),
            remote_candidates_[remote].resolved_addr().to_string(), rtt_ms);
    return;
  }
  ICE_LOG(Trace, kSelectorTarget,
          "Found valid candidate pair: {} (local_addr {} <-> remote_addr {}), p.state: {}, isUseCandidate: "
          "{}, {}, "
          "rtt: {}ms",
          p.to_string(), local_candidates_[local].resolved_addr().to_string(),
          remote_candidates_[remote].resolved_addr().to_string(), display_text(p.state), req.use_candidate,
          !selected_pair_.has_value(), rtt_ms);
  if (req.use_candidate) {
    // The first answered nomination selects its pair. After that, an answer moves the selection
    // only if its pair is still the nominated one, so a late answer to an abandoned nomination
    // changes nothing.
    if (!selected_pair_) {
      set_selected_pair(*pi, now);
    } else if (nominated_pair_ == *pi && selected_pair_ != *pi) {
      move_selected_pair(*pi, now);
    }
    return;
  }
  if (selected_pair_ || nominated_pair_) return;
  // The pair just answered is only one contender: the best of the succeeded pairs is nominated,
  // which may be another one.
  auto best = best_succeeded_pair();
  if (best && is_nominatable(now, check_list_[*best].local, true) &&
      is_nominatable(now, check_list_[*best].remote, false)) {
    check_list_[*best].nominated = true;
    nominated_pair_ = *best;
    nominate_pair(now);
  }
}

}  // namespace zelko::ice

/*
 * Runs the ICE connection logic as a state machine driven from outside: the caller passes in the
 * time, credentials and candidates, and collects datagrams from poll_outgoing and events from
 * poll_event. Local and remote candidates are crossed into check_list_, whose pairs name their
 * candidates by position, as selected_pair_ names a pair; so the code here appends to these lists,
 * overwrites in place or clears them, and does not reorder them. After create, start_checks
 * supplies the remote credentials, and from then on handle_timeout does the periodic work whenever
 * poll_timeout falls due.
 */
#include "ice/agent.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>

#include "ice/agent_log.hpp"

namespace zelko::ice {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Draws 64 random bytes at a time and maps each accepted one to a letter, drawing again until n
// letters are there. A failure of the random source is passed on, so no partial string is
// returned.
Result<std::string> random_letters(const wire::crypto::Provider& crypto, std::size_t n) {
  std::string out;
  std::uint8_t buf[64];
  while (out.size() < n) {
    if (auto r = crypto.fill_random(buf); !r) return fail("crypto: " + r.error().text());
    for (auto b : buf) {
      if (b >= 208) continue;  // keeps b mod 52 uniform
      out += kLetters[b % 52];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string random_uuid_v4() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; i += 4) {
    auto v = rd();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // The high four bits of byte 6 hold the UUID version (4) and the top two bits of byte 8 the
  // variant (binary 10); the other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

template <class T>
std::string variant_list(const std::vector<T>& v) {
  std::vector<std::string_view> names;
  for (auto x : v) names.push_back(variant_name(x));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

// An active end connects and a passive end accepts, so those two match each other, while the
// remaining types match only their own kind.
bool tcp_types_match(TcpType local, TcpType remote) {
  switch (local) {
    case TcpType::Unspecified:
      return remote == TcpType::Unspecified;
    case TcpType::Active:
      return remote == TcpType::Passive;
    case TcpType::Passive:
      return remote == TcpType::Active;
    case TcpType::SimultaneousOpen:
      return remote == TcpType::SimultaneousOpen;
  }
  return false;
}

bool pairable(const Candidate& local, const Candidate& remote) {
  return local.network_type() == remote.network_type() &&
         tcp_types_match(local.tcp_type(), remote.tcp_type());
}

bool is_unspecified(const IpAddr& ip) {
  const std::size_t n = ip.is_v4() ? 4 : 16;
  return std::all_of(ip.bytes().begin(), ip.bytes().begin() + n, [](std::uint8_t b) { return b == 0; });
}

// Compares the address text, not the resolved address, and leaves priority out: a candidate
// signaled again with another priority still counts as the same one.
bool same_remote(const Candidate& a, const Candidate& b) {
  return a.network_type() == b.network_type() && a.candidate_type() == b.candidate_type() &&
         a.address() == b.address() && a.port() == b.port() && a.tcp_type() == b.tcp_type() &&
         a.related_address() == b.related_address();
}

}  // namespace

std::string_view display_text(ConnectionState s) {
  switch (s) {
    case ConnectionState::New:
      return "New";
    case ConnectionState::Checking:
      return "Checking";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Completed:
      return "Completed";
    case ConnectionState::Failed:
      return "Failed";
    case ConnectionState::Disconnected:
      return "Disconnected";
    case ConnectionState::Closed:
      return "Closed";
    default:
      return "Unspecified";
  }
}

std::string Credentials::debug_text() const {
  return fmt::format("Credentials {{ ufrag: \"{}\", pwd: {} }}", ufrag, log::kRedacted);
}

// Lets one message through per second. A refused call leaves `last` alone, so a steady stream
// still gets a message each second: calls at 0 s, 0.6 s and 1.1 s give true, false, true. A time
// earlier than `last` is allowed and becomes the new start.
bool IceAgent::WarnLimit::allow(Instant now) {
  if (last && now >= *last && now - *last < 1s) return false;
  last = now;
  return true;
}

Result<std::unique_ptr<IceAgent>> IceAgent::create(Instant now, IceAgentConfig config,
                                                   std::shared_ptr<const wire::crypto::Provider> crypto) {
  if (!crypto) crypto = wire::crypto::default_provider();
  std::unique_ptr<IceAgent> a(new IceAgent());
  a->crypto_ = crypto;

  std::uint8_t tb[8];
  if (auto r = crypto->fill_random(tb); !r) return fail("crypto: " + r.error().text());
  for (auto b : tb) a->tiebreaker_ = (a->tiebreaker_ << 8) | b;

  std::string name = config.mdns_host_name.empty() ? random_uuid_v4() + ".local" : config.mdns_host_name;
  // The single dot has to be the one in ".local", so a name such as "a.b.local" is refused. A
  // generated UUID contains dashes but no dots and passes.
  if (name.size() < 6 || !name.ends_with(".local") || std::count(name.begin(), name.end(), '.') != 1)
    return fail("invalid mDNS HostName, must end with .local and can only contain a single '.'");
  a->mdns_name_ = name;
  a->mdns_conn_ =
      create_mdns_conn(now, config.mdns_mode, name, config.mdns_local_ip, config.mdns_query_timeout);

  // Peer-reflexive is not among the defaults, so add_local_candidate turns such a candidate away
  // unless the configuration lists that type.
  a->candidate_types_ = config.candidate_types.empty()
                            ? std::vector<CandidateType>{CandidateType::Host, CandidateType::ServerReflexive,
                                                         CandidateType::Relay}
                            : config.candidate_types;
  // The list must be exactly one Host entry. An empty configured list has become three types by
  // now, so a lite agent has to name Host explicitly.
  if (config.lite && a->candidate_types_ != std::vector<CandidateType>{CandidateType::Host})
    return fail("lite agents must only use host candidates");
  bool wants_servers = std::any_of(
      a->candidate_types_.begin(), a->candidate_types_.end(),
      [](CandidateType t) { return t == CandidateType::ServerReflexive || t == CandidateType::Relay; });
  if (!config.urls.empty() && !wants_servers)
    return fail("agent does not need URL with selected candidate types");

  a->urls_ = std::move(config.urls);
  a->network_types_ = std::move(config.network_types);
  // Zero means the default here. For the optional settings below, only an absent value does: an
  // explicit zero is kept, and a zero disconnected or failed timeout turns that transition off in
  // check_selected_pair.
  a->check_interval_ = config.check_interval == Duration::zero() ? Duration(200ms) : config.check_interval;
  a->keepalive_interval_ = config.keepalive_interval.value_or(2s);
  a->disconnected_timeout_ = config.disconnected_timeout.value_or(5s);
  a->failed_timeout_ = config.failed_timeout.value_or(25s);
  a->host_acceptance_wait_ = config.host_acceptance_wait.value_or(0s);
  a->server_reflexive_acceptance_wait_ = config.server_reflexive_acceptance_wait.value_or(500ms);
  a->peer_reflexive_acceptance_wait_ = config.peer_reflexive_acceptance_wait.value_or(1s);
  a->relay_acceptance_wait_ = config.relay_acceptance_wait.value_or(2s);
  a->max_binding_requests_ = config.max_binding_requests.value_or(7);
  a->is_controlling_ = config.is_controlling;
  a->lite_ = config.lite;
  a->mdns_mode_ = config.mdns_mode;
  a->mdns_local_ip_ = config.mdns_local_ip;
  a->start_time_ = a->last_keepalive_ = a->checking_since_ = a->last_tick_ = now;
  a->state_ = ConnectionState::New;

  if (auto r = a->set_local_credentials(std::move(config.local_ufrag), std::move(config.local_pwd)); !r) {
    a->close();
    return std::unexpected(r.error());
  }
  // Moves the credentials just set from pending to active. The state is still New, so restart
  // queues no event here.
  a->restart(now, false);
  return a;
}

// Stores the credentials as pending; they become active at the next restart, so checks under way
// keep the old ones. Empty arguments are replaced by random letters, 16 and 32 of them, which meet
// the limits of 3 and 16 characters (24 and 128 bits) below.
Result<void> IceAgent::set_local_credentials(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) {
    auto r = random_letters(*crypto_, 16);
    if (!r) return std::unexpected(r.error());
    ufrag = std::move(*r);
  }
  if (pwd.empty()) {
    auto r = random_letters(*crypto_, 32);
    if (!r) return std::unexpected(r.error());
    pwd = std::move(*r);
  }
  if (ufrag.size() < 3) return fail("local username fragment is less than 24 bits long");
  if (pwd.size() < 16) return fail("local password is less than 128 bits long");
  pending_local_credentials_ = Credentials{std::move(ufrag), std::move(pwd)};
  return {};
}

Result<void> IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) return fail("remote ufrag is empty");
  if (pwd.empty()) return fail("remote pwd is empty");
  remote_credentials_ = Credentials{std::move(ufrag), std::move(pwd)};
  return {};
}

// Pending credentials take precedence, so a caller can signal the new ones to the peer before
// restart makes them active.
Credentials IceAgent::local_credentials() const {
  if (pending_local_credentials_) return *pending_local_credentials_;
  return Credentials{local_ufrag_, local_pwd_};
}

// Empty remote credentials are refused before the role or state changes. On success check_now_
// makes the next handle_timeout run a round of checks without waiting for the tick interval.
Result<void> IceAgent::start_checks(Instant now, bool is_controlling, std::string remote_ufrag,
                                    std::string remote_pwd) {
  ICE_LOG(Debug, kAgentTarget, "Started agent: isControlling? {}, remoteUfrag: {}", is_controlling,
          remote_ufrag);
  if (auto r = set_remote_credentials(std::move(remote_ufrag), std::move(remote_pwd)); !r) return r;
  is_controlling_ = is_controlling;
  if (is_controlling_) {
    nominated_pair_.reset();
    start_time_ = now;
  }
  if (state_ != ConnectionState::Checking) set_state(ConnectionState::Checking, now);
  check_now_ = true;
  return {};
}

// Drops what belonged to the old session. With remote_credentials_ gone, handle_timeout serves
// only mDNS until new ones are set. The pairs must go even when local candidates are kept, since
// they refer to remote candidates by position; new pairs form as remote candidates arrive.
Result<void> IceAgent::restart(Instant now, bool keep_local_candidates) {
  if (pending_local_credentials_) {
    local_ufrag_ = std::move(pending_local_credentials_->ufrag);
    local_pwd_ = std::move(pending_local_credentials_->pwd);
    pending_local_credentials_.reset();
  }
  remote_credentials_.reset();
  binding_requests_.clear();
  check_list_.clear();
  if (!keep_local_candidates) local_candidates_.clear();
  remote_candidates_.clear();
  selected_pair_.reset();
  nominated_pair_.reset();
  if (is_controlling_) start_time_ = now;
  if (state_ != ConnectionState::New && state_ != ConnectionState::Checking)
    set_state(ConnectionState::Checking, now);
  return {};
}

void IceAgent::switch_role(Instant now) {
  is_controlling_ = !is_controlling_;
  // Each pair holds its own copy of the role, taken in add_pair, so the copies have to change
  // together with is_controlling_.
  for (auto& p : check_list_) p.is_controlling = is_controlling_;
  nominated_pair_.reset();
  ICE_LOG(Info, kAgentTarget, "[{}]: Role switched, recomputed {} candidate pair priorities", role(),
          check_list_.size());
  queue_event(AgentEvent{AgentEvent::Kind::RoleChanged, now, ConnectionState::Unspecified, std::nullopt,
                         is_controlling_});
}

// Returns false for a candidate that is filtered out or already held. An empty network_types_
// accepts all network types, whereas candidate_types_ is never left empty by create. A new
// candidate is paired at once with the matching remote ones.
bool IceAgent::add_local_candidate(Candidate c) {
  if (!network_types_.empty() &&
      std::find(network_types_.begin(), network_types_.end(), c.network_type()) == network_types_.end()) {
    ICE_LOG(Debug, kAgentTarget,
            "Ignoring local candidate with network type {} (not in configured network types: {})",
            variant_name(c.network_type()), variant_list(network_types_));
    return false;
  }
  if (std::find(candidate_types_.begin(), candidate_types_.end(), c.candidate_type()) ==
      candidate_types_.end()) {
    ICE_LOG(Debug, kAgentTarget,
            "Ignoring local candidate with type {} (not in configured candidate types: {})",
            variant_name(c.candidate_type()), variant_list(candidate_types_));
    return false;
  }
  // The address is replaced by the mDNS name before the duplicate check, so that the new candidate
  // is compared in the same form as those already held.
  if (c.candidate_type() == CandidateType::Host && c.network_type() == NetworkType::Udp4 &&
      mdns_mode_ == MdnsMode::QueryAndGather && mdns_local_ip_ && *mdns_local_ip_ == c.resolved_addr().ip) {
    ICE_LOG(Trace, kAgentTarget, "mDNS hides local ip {} with local name {}", c.address(), mdns_name_);
    c.set_address_text(mdns_name_);
  }
  for (const auto& held : local_candidates_)
    if (held.equal(c)) return false;
  local_candidates_.push_back(std::move(c));
  std::size_t li = local_candidates_.size() - 1;
  for (std::size_t ri = 0; ri < remote_candidates_.size(); ++ri)
    if (pairable(local_candidates_[li], remote_candidates_[ri])) add_pair(li, ri);
  check_now_ = true;
  return true;
}

// True means the candidate went on to admit_remote_candidates, which can still drop it as a
// duplicate or for lack of room. False covers refusals and also an mDNS name whose lookup has just
// begun: that candidate comes in later through handle_mdns_results.
bool IceAgent::add_remote_candidate(Candidate c) {
  if (!network_types_.empty() &&
      std::find(network_types_.begin(), network_types_.end(), c.network_type()) == network_types_.end()) {
    ICE_LOG(Debug, kAgentTarget,
            "Ignoring remote candidate with network type {} (not in configured network types: {})",
            variant_name(c.network_type()), variant_list(network_types_));
    return false;
  }
  // An active TCP candidate opens connections but accepts none, so there is nothing at its address
  // to send checks to.
  if (c.tcp_type() == TcpType::Active) {
    ICE_LOG(Debug, kAgentTarget, "Ignoring remote candidate with tcptype active: {}", c.address());
    return false;
  }
  if (c.candidate_type() == CandidateType::Host && c.address().size() >= 6 &&
      c.address().ends_with(".local")) {
    if (mdns_mode_ == MdnsMode::Disabled || !mdns_conn_) {
      ICE_LOG(Warn, kAgentTarget, "remote mDNS candidate added, but mDNS is disabled: ({})", c.address());
      return false;
    }
    // Pending queries count towards the remote limit too, since each of them may turn into a
    // remote candidate once answered.
    if (mdns_queries_.size() >= kMaxPendingMdnsQueries ||
        mdns_queries_.size() + remote_candidates_.size() >= kMaxRemoteCandidates) {
      if (warn_remote_cap_.allow(last_tick_))
        ICE_LOG(Warn, kAgentTarget, "[{}]: too many pending mDNS queries, dropping remote candidate ({})",
                role(), c.address());
      return false;
    }
    auto id = mdns_conn_->query(last_tick_, c.address());
    mdns_queries_.insert_or_assign(id, std::move(c));
    return false;
  }
  if (on_unspecified_address(c)) return false;
  admit_remote_candidates(last_tick_, {std::move(c)});
  return true;
}

// 0.0.0.0 or :: names no peer: a check sent there would come back to this host.
bool IceAgent::on_unspecified_address(const Candidate& c) const {
  if (!is_unspecified(c.resolved_addr().ip)) return false;
  ICE_LOG(Debug, kAgentTarget, "[{}]: ignoring remote candidate on the unspecified address: {}", role(),
          c.to_string());
  return true;
}

// Adds each candidate and pairs it with the matching local ones. A signaled candidate that matches
// a known peer-reflexive one, by resolved address, network type and TCP type, takes over its slot
// instead, so pairs already checked or selected keep working.
void IceAgent::admit_remote_candidates(Instant now, std::vector<Candidate> list) {
  for (auto& c : list) {
    if (c.candidate_type() != CandidateType::PeerReflexive) {
      auto it = std::find_if(remote_candidates_.begin(), remote_candidates_.end(), [&](const Candidate& r) {
        return r.candidate_type() == CandidateType::PeerReflexive && r.network_type() == c.network_type() &&
               r.tcp_type() == c.tcp_type() && r.resolved_addr() == c.resolved_addr();
      });
      if (it != remote_candidates_.end()) {
        // The slot keeps its position, so pairs that hold `ri` stay valid. The send and receive
        // times are carried over because selected_silence reads them: losing the receive time
        // would make it count from start_time_ instead.
        std::size_t ri = static_cast<std::size_t>(it - remote_candidates_.begin());
        if (it->last_sent()) c.set_last_sent(*it->last_sent());
        if (it->last_received()) c.set_last_received(*it->last_received());
        ICE_LOG(Debug, kAgentTarget, "[{}]: signaled candidate {} replaces the peer-reflexive one", role(),
                c.to_string());
        *it = std::move(c);
        // Pairs store the remote priority by value, so it must be refreshed by hand. Pairs are
        // then added only where find_pair sees none, as add_pair itself does not look for
        // duplicates.
        for (auto& p : check_list_)
          if (p.remote == ri) p.remote_priority = remote_candidates_[ri].priority();
        for (std::size_t li = 0; li < local_candidates_.size(); ++li)
          if (!find_pair(li, ri) && pairable(local_candidates_[li], remote_candidates_[ri])) add_pair(li, ri);
        check_now_ = true;
        continue;
      }
    }
    if (std::any_of(remote_candidates_.begin(), remote_candidates_.end(),
                    [&](const Candidate& r) { return same_remote(r, c); }))
      continue;
    // Checked after the replacement and the duplicate test, neither of which makes the list grow,
    // so a full list still accepts a signaled form of a known peer and repeats cause no warning.
    if (remote_candidates_.size() >= kMaxRemoteCandidates) {
      if (warn_remote_cap_.allow(now))
        ICE_LOG(Warn, kAgentTarget, "[{}]: remote candidate limit of {} reached, dropping {}", role(),
                kMaxRemoteCandidates, c.to_string());
      continue;
    }
    remote_candidates_.push_back(std::move(c));
    std::size_t ri = remote_candidates_.size() - 1;
    for (std::size_t li = 0; li < local_candidates_.size(); ++li)
      if (pairable(local_candidates_[li], remote_candidates_[ri])) add_pair(li, ri);
    check_now_ = true;
  }
}

// Drains the finished lookups and admits the answered candidates as one batch. Each result removes
// its query, which frees a place under kMaxPendingMdnsQueries.
void IceAgent::handle_mdns_results(Instant now) {
  if (!mdns_conn_) return;
  std::vector<Candidate> answered;
  while (auto r = mdns_conn_->poll_result()) {
    auto it = mdns_queries_.find(r->query_id);
    if (r->kind == MdnsResult::Kind::Timeout) {
      if (it != mdns_queries_.end()) {
        ICE_LOG(Error, kProtoTarget, "mDNS Query {} timed out for {}", r->query_id, it->second.address());
        mdns_queries_.erase(it);
      }
      continue;
    }
    // An answer whose query is no longer held, for instance because it timed out earlier, has no
    // candidate to complete.
    if (it == mdns_queries_.end()) continue;
    Candidate c = std::move(it->second);
    mdns_queries_.erase(it);
    if (!c.set_ip(r->ip) || on_unspecified_address(c)) continue;
    ICE_LOG(Debug, kProtoTarget,
            "mDNS query id {} answered Candidate {} with resolved_addr {} is added into remote candidates",
            r->query_id, c.to_string(), c.resolved_addr().to_string());
    answered.push_back(std::move(c));
  }
  admit_remote_candidates(now, std::move(answered));
}

// Copies both priorities and the role into the pair, so later changes to them have to be written
// to the pair as well. Callers make sure the pair does not exist yet.
void IceAgent::add_pair(std::size_t local, std::size_t remote) {
  CandidatePair p;
  p.local = local;
  p.remote = remote;
  p.local_priority = local_candidates_[local].priority();
  p.remote_priority = remote_candidates_[remote].priority();
  p.is_controlling = is_controlling_;
  check_list_.push_back(p);
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < check_list_.size(); ++i)
    if (check_list_[i].local == local && check_list_[i].remote == remote) return i;
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_remote_by_address(const SocketAddr& a) const {
  for (std::size_t i = 0; i < remote_candidates_.size(); ++i)
    if (remote_candidates_[i].resolved_addr() == a) return i;
  return std::nullopt;
}

// Returns the position of the succeeded pair with the highest priority; on a tie the earlier pair
// stays, because the comparison is strict.
std::optional<std::size_t> IceAgent::best_succeeded_pair() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < check_list_.size(); ++i) {
    if (check_list_[i].state != CandidatePairState::Succeeded) continue;
    if (!best || check_list_[i].priority() > check_list_[*best].priority()) best = i;
  }
  return best;
}

void IceAgent::queue_stun(Instant now, std::vector<std::uint8_t> message, std::size_t local,
                          std::size_t remote) {
  auto& lc = local_candidates_[local];
  wire::TransportContext ctx;
  ctx.peer_addr = remote_candidates_[remote].resolved_addr();
  ctx.local_addr = lc.resolved_addr();
  // A reflexive address exists on the far side of a NAT and no local socket is bound to it, so the
  // datagram must leave from the base, which the related address holds. If that text is not an IP
  // address, the candidate's own address remains.
  if ((lc.candidate_type() == CandidateType::ServerReflexive ||
       lc.candidate_type() == CandidateType::PeerReflexive) &&
      lc.related_address()) {
    if (auto ip = IpAddr::parse(lc.related_address()->address))
      ctx.local_addr = SocketAddr{*ip, lc.related_address()->port};
  }
  ctx.transport_protocol =
      is_tcp(lc.network_type()) ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp;
  outgoing_.push_back(StampedDatagram{now, ctx, std::move(message)});
  lc.set_last_sent(now);
}

// Records the request so that a response can be matched to it, then queues it. The role and the
// nomination flag are saved as they were at sending, since the role can switch before the answer
// arrives.
void IceAgent::send_binding_request(Instant now, std::vector<std::uint8_t> message, bool use_candidate,
                                    std::size_t local, std::size_t remote) {
  ICE_LOG(Trace, kAgentTarget, "[{}]: ping STUN from {} to {}", role(), local_candidates_[local].to_string(),
          remote_candidates_[remote].to_string());
  expire_binding_requests(now);
  PendingRequest req;
  req.sent = now;
  // Bytes 8 to 19 of a STUN header are the transaction ID. The message must hold at least those 20
  // header bytes, and the copy must come before the message is moved into queue_stun.
  std::copy(message.begin() + 8, message.begin() + 20, req.tid.bytes.begin());
  req.destination = remote_candidates_[remote].resolved_addr();
  req.use_candidate = use_candidate;
  req.as_controlling = is_controlling_;
  binding_requests_.push_back(req);
  if (auto p = find_pair(local, remote)) ++check_list_[*p].requests_sent;
  queue_stun(now, std::move(message), local, remote);
}

void IceAgent::expire_binding_requests(Instant now) {
  // Oldest first: the expired ones are at the front.
  std::size_t dropped = 0;
  // A request expires at an age of 4 s. With requests sent at 0 s, 1 s and 3 s and now at 5 s, the
  // first two go and the third, 2 s old, ends the loop. The first comparison keeps a request whose
  // send time lies after `now`.
  while (!binding_requests_.empty() && now >= binding_requests_.front().sent &&
         now - binding_requests_.front().sent >= 4s) {
    binding_requests_.pop_front();
    ++dropped;
  }
  if (dropped)
    ICE_LOG(Trace, kAgentTarget,
            "[{}]: Discarded {} binding requests because they expired, still {} remaining", role(), dropped,
            binding_requests_.size());
}

// Setting the current state again does nothing, so callers may repeat it on each tick without
// flooding the event queue.
void IceAgent::set_state(ConnectionState s, Instant now) {
  if (s == state_) return;
  ICE_LOG(Info, kAgentTarget, "[{}]: Setting new connection state: {}", role(), display_text(s));
  state_ = s;
  queue_event(AgentEvent{AgentEvent::Kind::ConnectionStateChanged, now, s, std::nullopt, false});
}

// If the state changes to Connected, that event is queued ahead of the pair event. The pair event
// carries the two candidates themselves rather than positions, so it still makes sense after the
// lists are cleared. A previously selected pair keeps its nominated flag unless the caller clears
// it.
void IceAgent::set_selected_pair(std::size_t pair, Instant now) {
  ICE_LOG(Trace, kAgentTarget, "[{}]: Set selected candidate pair: {}", role(),
          check_list_[pair].to_string());
  check_list_[pair].nominated = true;
  selected_pair_ = pair;
  set_state(ConnectionState::Connected, now);
  queue_event(AgentEvent{AgentEvent::Kind::SelectedPairChanged, now, ConnectionState::Unspecified,
                         std::make_pair(local_candidates_[check_list_[pair].local],
                                        remote_candidates_[check_list_[pair].remote]),
                         false});
}

// Clears candidates, pairs and both pair positions together, so that no position outlives its
// list. Leaving Failed through restart therefore needs candidates to be added afresh.
void IceAgent::set_failed(Instant now) {
  if (state_ == ConnectionState::Failed) return;
  local_candidates_.clear();
  remote_candidates_.clear();
  check_list_.clear();
  selected_pair_.reset();
  nominated_pair_.reset();
  set_state(ConnectionState::Failed, now);
}

// Needs a selected pair. If nothing has been received from its remote candidate yet, the silence
// counts from start_time_.
Duration IceAgent::selected_silence(Instant now) const {
  const auto& rc = remote_candidates_[check_list_[*selected_pair_].remote];
  return wire::elapsed_since(now, rc.last_received().value_or(start_time_));
}

// Both times are needed: last_answered belongs to this pair, while last_received belongs to the
// remote candidate and is shared by each pair that uses it, so it alone does not show that this
// route works.
bool IceAgent::works_now(const CandidatePair& p, Instant now) const {
  const auto heard = remote_candidates_[p.remote].last_received();
  return p.state == CandidatePairState::Succeeded && p.last_answered &&
         wire::elapsed_since(now, *p.last_answered) <= disconnected_timeout_ && heard &&
         wire::elapsed_since(now, *heard) <= disconnected_timeout_;
}

std::optional<std::size_t> IceAgent::working_pair(Instant now) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < check_list_.size(); ++i) {
    // With no selected pair the comparison against the empty optional is false, so no pair is
    // skipped on that ground.
    if (i == selected_pair_ || !works_now(check_list_[i], now)) continue;
    if (!best || check_list_[i].priority() > check_list_[*best].priority()) best = i;
  }
  return best;
}

void IceAgent::move_selected_pair(std::size_t pair, Instant now) {
  ICE_LOG(Info, kAgentTarget, "[{}]: selected pair went silent; moving to a pair that works: {}", role(),
          check_list_[pair].to_string());
  // One nominated pair: it is the route the statistics report.
  if (selected_pair_) check_list_[*selected_pair_].nominated = false;
  set_selected_pair(pair, now);
}

// Derives the state from how long the selected pair has been silent. With the defaults of 5 s and
// 25 s, 4 s gives Connected, 6 s Disconnected and 31 s Failed. The failure test comes first,
// because so long a silence would satisfy the disconnect test too. Returns true if a pair was
// selected on entry, even when set_failed has just cleared it.
bool IceAgent::check_selected_pair(Instant now) {
  if (!selected_pair_) return false;
  const Duration silence = selected_silence(now);
  if (failed_timeout_ != Duration::zero() && silence > disconnected_timeout_ + failed_timeout_) {
    set_failed(now);
  } else if (disconnected_timeout_ != Duration::zero() && silence > disconnected_timeout_) {
    set_state(ConnectionState::Disconnected, now);
  } else {
    set_state(ConnectionState::Connected, now);
  }
  return true;
}

// The configured interval counts only when it is shorter than 200 ms: a check interval of 50 ms
// gives 50 ms, while the default keepalive of 2 s still gives 200 ms. Nonzero timeouts cap the
// result, so that a tick comes at least that often. It goes by tick_state_, the state at the end
// of the last tick.
Duration IceAgent::tick_interval() const {
  Duration interval = 200ms;
  Duration configured = Duration::zero();
  if (tick_state_ == ConnectionState::New || tick_state_ == ConnectionState::Checking)
    configured = check_interval_;
  if (tick_state_ == ConnectionState::Connected || tick_state_ == ConnectionState::Disconnected)
    configured = keepalive_interval_;
  if (configured > Duration::zero() && configured < Duration(200ms)) interval = configured;
  if (disconnected_timeout_ != Duration::zero()) interval = std::min(interval, disconnected_timeout_);
  if (failed_timeout_ != Duration::zero()) interval = std::min(interval, failed_timeout_);
  return interval;
}

std::optional<Instant> IceAgent::poll_timeout() const {
  std::optional<Instant> out;
  if (mdns_conn_) out = mdns_conn_->poll_timeout();
  if (remote_credentials_ && state_ != ConnectionState::Failed && state_ != ConnectionState::Closed) {
    // With check_now_ set, this returns the time of the last tick, which is already due, so the
    // caller comes back at once.
    Instant t = check_now_ ? last_tick_ : last_tick_ + tick_interval();
    if (!out || t < *out) out = t;
  }
  return out;
}

Result<void> IceAgent::handle_timeout(Instant now) {
  // Lookups come first: an answer adds a remote candidate and sets check_now_, so the same call
  // can go on to check it. They are also served before remote credentials are known.
  if (mdns_conn_) {
    mdns_conn_->handle_timeout(now);
    handle_mdns_results(now);
  }
  if (!remote_credentials_) return {};
  if (!check_now_ && last_tick_ + tick_interval() > now) return {};
  check_now_ = false;
  if (state_ == ConnectionState::Failed || state_ == ConnectionState::Closed) {
    tick_state_ = state_;
    return {};
  }
  if (state_ == ConnectionState::Checking) {
    // tick_state_ still holds the previous tick's state, so the clock starts at the first tick in
    // Checking. With the default timeouts, the agent fails after more than 30 s there; a zero
    // failed_timeout_ removes the limit.
    if (tick_state_ != ConnectionState::Checking) checking_since_ = now;
    if (failed_timeout_ != Duration::zero() &&
        wire::elapsed_since(now, checking_since_) > disconnected_timeout_ + failed_timeout_) {
      set_failed(now);
      tick_state_ = ConnectionState::Failed;
      return {};
    }
  }
  if (is_controlling_) {
    contact_candidates(now);
  } else if (lite_) {
    check_selected_pair(now);
  } else if (selected_pair_) {
    // follow_peer runs before the silence is measured, so that check_selected_pair judges the pair
    // that is selected after it.
    follow_peer(now);
    check_selected_pair(now);
    check_keepalive(now);
  } else {
    ping_all(now);
  }
  // Recorded after the work above, so tick_interval already reflects a state change made during
  // this tick.
  tick_state_ = state_;
  last_tick_ = now;
  return {};
}

std::optional<StampedDatagram> IceAgent::poll_outgoing() {
  // mDNS datagrams join the same queue, behind the STUN messages already waiting, so the caller
  // has one source to drain until it returns nullopt.
  if (mdns_conn_)
    while (auto d = mdns_conn_->poll_outgoing()) outgoing_.push_back(std::move(*d));
  if (outgoing_.empty()) return std::nullopt;
  auto d = std::move(outgoing_.front());
  outgoing_.pop_front();
  return d;
}

std::optional<AgentEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Assigns the state directly instead of through set_state, so closing is logged but queues no
// event. Events and datagrams queued earlier can still be polled. Calling it again is harmless to
// the state, and create uses it to shut down an agent whose credentials were refused.
Result<void> IceAgent::close() {
  local_candidates_.clear();
  remote_candidates_.clear();
  check_list_.clear();
  selected_pair_.reset();
  nominated_pair_.reset();
  if (state_ != ConnectionState::Closed) {
    ICE_LOG(Info, kAgentTarget, "[{}]: Setting new connection state: {}", role(),
            display_text(ConnectionState::Closed));
    state_ = ConnectionState::Closed;
  }
  if (mdns_conn_) mdns_conn_->close();
  return {};
}

// Returns copies, which stay valid when the lists are later cleared.
std::optional<std::pair<Candidate, Candidate>> IceAgent::selected_candidates() const {
  if (!selected_pair_) return std::nullopt;
  const auto& p = check_list_[*selected_pair_];
  return std::make_pair(local_candidates_[p.local], remote_candidates_[p.remote]);
}

// Takes a snapshot in check-list order, stamped with `now`. Round-trip times are converted to
// fractional seconds, so 250 ms becomes 0.25.
std::vector<CandidatePairStats> IceAgent::pair_stats(Instant now) const {
  std::vector<CandidatePairStats> out;
  auto secs = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  for (const auto& p : check_list_) {
    CandidatePairStats s;
    s.timestamp = now;
    s.local_candidate_id = local_candidates_[p.local].id();
    s.remote_candidate_id = remote_candidates_[p.remote].id();
    s.state = p.state;
    s.nominated = p.nominated;
    s.requests_sent = p.requests_sent;
    s.requests_received = p.requests_received;
    s.responses_sent = p.responses_sent;
    s.responses_received = p.responses_received;
    s.keepalives_sent = p.keepalives_sent;
    s.total_round_trip_time = secs(p.total_round_trip_time);
    s.current_round_trip_time = secs(p.current_round_trip_time);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zelko::ice

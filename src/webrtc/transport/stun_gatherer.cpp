/*
 * Gathers ICE candidates in passes: host candidates come straight from the local sockets,
 * server-reflexive ones from a STUN exchange per socket and server address. gather() fills
 * transactions_; the caller then drives the exchanges through poll_transmit(), handle_datagram()
 * and handle_timeout(). Answers and time-outs wait inside each exchange until poll_event() turns
 * them into candidates or log lines and removes the exchange, so it must be polled for the pass to
 * complete. Removed exchanges leave their transaction id in ended_, by which late answers are
 * still recognised.
 */
#include "webrtc/transport/stun_gatherer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "ice/candidate.hpp"
#include "ice/url.hpp"
#include "webrtc/transport/candidate_init.hpp"
#include "webrtc/transport/local_address.hpp"
#include "wire/stun_message.hpp"

namespace zelko::webrtc::transport {

namespace {

constexpr std::string_view kGathererTarget = "webrtc::peer_connection::transport::stun_gatherer";

// How long, and how many, ended requests are still recognised by their answers.
// The slowest server answers the last resend within seconds; a few passes over
// a few sockets and servers end a handful of requests.
constexpr auto kEndedRequestKept = std::chrono::seconds(30);
constexpr std::size_t kEndedRequestsMax = 32;

// The transaction id of a Binding answer (success or error), or none.
std::optional<wire::stun::TransactionId> binding_answer_id(std::span<const std::uint8_t> payload) {
  using wire::stun::MessageClass;
  auto m = wire::stun::Message::decode(payload);
  if (!m || m->method() != static_cast<std::uint16_t>(wire::stun::Method::Binding)) return std::nullopt;
  if (m->message_class() != MessageClass::SuccessResponse &&
      m->message_class() != MessageClass::ErrorResponse)
    return std::nullopt;
  return m->transaction_id();
}

// Called just for the two kinds that end without an answer or a time-out; another kind would be
// shown as AgentClosed.
std::string_view event_name(StunBinding::EventKind k) {
  return k == StunBinding::EventKind::TransactionStopped ? "TransactionStopped" : "AgentClosed";
}

}  // namespace

StunGatherer::StunGatherer(std::vector<SocketAddr> local_addrs, std::vector<RTCIceServer> ice_servers,
                           RTCIceTransportPolicy policy, runtime::RuntimePtr runtime)
    : local_addrs_(std::move(local_addrs)),
      ice_servers_(std::move(ice_servers)),
      policy_(policy),
      runtime_(std::move(runtime)) {}

// The exchanges go without being polled, so an answer already read but not yet taken by
// poll_event() gives no candidate. Time-outs counted so far are logged first, as the count belongs
// to the old servers. Raising generation_ makes a gather() still waiting for a lookup give up when
// it resumes.
void StunGatherer::reconfigure(std::vector<RTCIceServer> ice_servers, RTCIceTransportPolicy policy) {
  say_timeouts();
  for (auto& [key, binding] : transactions_) {
    binding.close();
    remember_ended(key, binding);
  }
  transactions_.clear();
  outgoing_.clear();
  events_.clear();
  ice_servers_ = std::move(ice_servers);
  policy_ = policy;
  state_ = GatherState::Idle;
  ++generation_;
}

// Queues the candidates in events_ and stops at the first failure; those queued before it stay and
// are still handed out.
Result<void> StunGatherer::gather_host_candidates() {
  for (const auto& local : local_addrs_) {
    // A socket left on the unspecified address (no usable interface) is still
    // asked for its server-reflexive address, but 0.0.0.0 or :: reaches no peer.
    if (is_unspecified_address(local.ip)) {
      ZLOG_DEBUG(
          kGathererTarget,
          fmt::format("No host candidate for {}: it is bound to the unspecified address", local.to_string()));
      continue;
    }
    ice::CandidateConfig cfg;
    cfg.network = "udp";
    cfg.address = local.ip.to_string();
    cfg.port = local.port;
    cfg.component = 1;
    auto candidate = ice::Candidate::new_host(std::move(cfg));
    if (!candidate) return std::unexpected(candidate.error());
    auto init = candidate_init(*candidate);
    if (!init) return std::unexpected(init.error());
    events_.push_back(GatherCandidate{std::move(*init)});
  }
  return {};
}

boost::asio::awaitable<Result<void>> StunGatherer::gather() {
  state_ = GatherState::Gathering;
  // The pass remembers its own number. A later gather() or reconfigure() raises generation_, so a
  // mismatch after the lookup means that this pass no longer owns the state.
  std::uint64_t pass = ++generation_;
  if (policy_ != RTCIceTransportPolicy::Relay) {
    if (auto host = gather_host_candidates(); !host) {
      // The pass still ends with Complete, so the end of candidates is not held up for good.
      apply_completion_rule();
      co_return std::unexpected(host.error());
    }
    auto servers = ice_servers_;  // a reconfigure during a lookup must not pull the list away
    for (const auto& server : servers) {
      for (const auto& text : server.urls) {
        // Drops a query before parsing: stun:host:3478?transport=udp becomes stun:host:3478.
        // Without a '?' find() gives npos and substr() keeps the whole text.
        std::string cut = text.substr(0, text.find('?'));
        auto url = ice::IceUrl::parse(cut);
        if (!url) {
          if (cut.starts_with("stun"))
            ZLOG_WARN(kGathererTarget,
                      fmt::format("Skipping malformed STUN url {}: {}", text, url.error().display()));
          continue;
        }
        if (url->scheme == ice::IceUrlScheme::Stuns) {
          ZLOG_WARN(kGathererTarget, fmt::format("Skipping unsupported secure STUN url {}", text));
          continue;
        }
        if (url->scheme != ice::IceUrlScheme::Stun) continue;
        // An IPv6 host holds colons itself, so it needs brackets to keep its last group apart from
        // the port.
        std::string host = url->host.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", url->host, url->port)
                               : fmt::format("{}:{}", url->host, url->port);
        ZLOG_DEBUG(kGathererTarget, fmt::format("Resolving STUN server: {}", host));
        auto resolved = co_await runtime_->resolve_host(host);
        if (pass != generation_) co_return Result<void>{};  // reconfigured meanwhile: this pass is abandoned
        if (!resolved) {
          ZLOG_ERROR(kGathererTarget,
                     fmt::format("Failed to resolve STUN server {}: {}", host, resolved.error().display()));
          continue;
        }
        for (const auto& local : local_addrs_) {
          auto binding = start(local, *resolved);
          if (!binding) continue;
          StunKey key{local, binding->server()};
          // Two urls can resolve to the same address, and then the newer exchange replaces the
          // older under one key. The old id is kept first, so that an answer to a request already
          // sent is still recognised.
          if (auto held = transactions_.find(key); held != transactions_.end())
            remember_ended(key, held->second);
          transactions_.insert_or_assign(key, std::move(*binding));
        }
      }
    }
  }
  apply_completion_rule();
  co_return Result<void>{};
}

std::optional<StunBinding> StunGatherer::start(const SocketAddr& local,
                                               const std::vector<SocketAddr>& servers) {
  for (const auto& server : servers) {
    // A socket can only send to its own address family, so an IPv4 socket skips IPv6 results. The
    // first match decides: if its request cannot be built, no other address is tried.
    if (server.ip.family() != local.ip.family()) continue;
    ZLOG_DEBUG(kGathererTarget,
               fmt::format("STUN server {} selected for {}", server.to_string(), local.to_string()));
    auto binding = StunBinding::start(runtime_->now(), local, server);
    if (!binding) {
      ZLOG_ERROR(kGathererTarget, fmt::format("Failed to gather stun client: {}", binding.error().display()));
      return std::nullopt;
    }
    return std::move(*binding);
  }
  return std::nullopt;
}

void StunGatherer::apply_completion_rule() {
  // Complete needs an empty map and the state Gathering. The change of state_ below keeps a pass
  // from queuing it twice, and after a reconfigure() the Idle state holds it back.
  if (!transactions_.empty() || state_ != GatherState::Gathering) return;
  state_ = GatherState::Complete;
  say_timeouts();
  events_.push_back(GatherComplete{});
}

void StunGatherer::say_timeouts() {
  if (timeouts_ == 0) return;
  const auto& [local, server] = first_timeout_;
  if (timeouts_ == 1) {
    ZLOG_WARN(kGathererTarget,
              fmt::format("STUN binding request from {} to {} timed out; no server-reflexive candidate for "
                          "that local address",
                          local.to_string(), server.to_string()));
  } else {
    ZLOG_WARN(kGathererTarget,
              fmt::format("STUN binding requests timed out: from {} to {} and {} more; no server-reflexive "
                          "candidate from those servers",
                          local.to_string(), server.to_string(), timeouts_ - 1));
  }
  timeouts_ = 0;
}

bool StunGatherer::owns_datagram(const wire::DatagramView& d) const {
  // For an exchange still in the map the address pair is enough. For an ended one the payload must
  // also carry its transaction id, so other traffic from that address is not claimed.
  return transactions_.contains(StunKey{d.transport.local_addr, d.transport.peer_addr}) || is_ended_answer(d);
}

Result<void> StunGatherer::handle_datagram(const StampedDatagram& d) {
  auto it = transactions_.find(StunKey{d.transport.local_addr, d.transport.peer_addr});
  if (it != transactions_.end() && it->second.handle_read(d)) return {};
  // The first answer decided the candidate; a later one only shows a slow server.
  if (is_ended_answer(d))
    ZLOG_DEBUG(kGathererTarget,
               fmt::format("Late or repeated STUN answer from {} to {} dropped: its request has ended",
                           d.transport.peer_addr.to_string(), d.transport.local_addr.to_string()));
  return {};
}

void StunGatherer::remember_ended(const StunKey& key, const StunBinding& binding) {
  const Instant now = runtime_->now();
  // Entries are added with a fixed lifetime, so the oldest is at the front and the first live one
  // ends the cleaning. At 32 entries one is dropped even if still live, so the push below brings
  // the count back to 32 at most.
  while (!ended_.empty() && (ended_.size() >= kEndedRequestsMax || ended_.front().until <= now))
    ended_.pop_front();
  ended_.push_back({key, binding.transaction_id(), now + kEndedRequestKept});
}

bool StunGatherer::is_ended_answer(const wire::DatagramView& d) const {
  const StunKey key{d.transport.local_addr, d.transport.peer_addr};
  auto kept = [&](const EndedRequest& e) { return e.key == key && d.now < e.until; };
  // The address pair is tested before the payload is decoded, so datagrams from other peers cost
  // no STUN parsing here. The expiry is tested too, because old entries leave ended_ only when
  // another is added.
  if (std::none_of(ended_.begin(), ended_.end(), kept)) return false;
  auto id = binding_answer_id(d.payload);
  return id && std::any_of(ended_.begin(), ended_.end(),
                           [&](const EndedRequest& e) { return kept(e) && e.id == *id; });
}

std::optional<StampedDatagram> StunGatherer::poll_transmit() {
  // Requests are moved into one queue first, so a request collected here is still handed out if
  // its exchange ends before its turn, unless reconfigure() clears the queue.
  for (auto& [key, binding] : transactions_) {
    while (auto d = binding.poll_transmit()) outgoing_.push_back(std::move(*d));
  }
  if (outgoing_.empty()) return std::nullopt;
  auto d = std::move(outgoing_.front());
  outgoing_.pop_front();
  return d;
}

void StunGatherer::finish(const StunKey& key) {
  auto it = transactions_.find(key);
  if (it == transactions_.end()) return;
  // close() queues AgentClosed when the exchange was still running, but the erase below discards
  // it unpolled. The id has to be copied before that erase.
  it->second.close();
  remember_ended(key, it->second);
  transactions_.erase(it);
  apply_completion_rule();
}

void StunGatherer::end_transaction(const StunKey& key) { finish(key); }

std::optional<Instant> StunGatherer::poll_timeout() const {
  std::optional<Instant> earliest;
  for (const auto& [key, binding] : transactions_) {
    auto t = binding.poll_timeout();
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

Result<void> StunGatherer::handle_timeout(Instant now) {
  // A time-out is only noted inside the exchange here; poll_event() counts it and removes the
  // entry.
  for (auto& [key, binding] : transactions_) binding.handle_timeout(now);
  return {};
}

std::optional<GatherEvent> StunGatherer::poll_event() {
  // Keys are collected and finished after the loop, as erasing inside it would invalidate the
  // iterator in use.
  std::vector<StunKey> finished;
  for (auto& [key, binding] : transactions_) {
    const auto& [local, server] = key;
    while (auto e = binding.poll_event()) {
      finished.push_back(key);
      switch (e->kind) {
        case StunBinding::EventKind::Response: {
          // An error answer arrives as a Response too; without a mapped address it ends in this
          // warning and gives no candidate.
          auto mapped = xor_mapped_address(e->response);
          if (!mapped) {
            ZLOG_WARN(kGathererTarget,
                      fmt::format("STUN response from {} to {} has no usable XOR-MAPPED-ADDRESS: {}",
                                  server.to_string(), local.to_string(), mapped.error().display()));
            break;
          }
          if (!is_candidate_address(*mapped)) {
            ZLOG_WARN(kGathererTarget,
                      fmt::format("STUN server {} gave {} the mapped address {}, which no friend can reach; "
                                  "no server-reflexive candidate",
                                  server.to_string(), local.to_string(), mapped->to_string()));
            break;
          }
          ice::CandidateConfig cfg;
          cfg.network = "udp";
          cfg.address = mapped->ip.to_string();
          cfg.port = mapped->port;
          cfg.component = 1;
          cfg.related_address = local.ip.to_string();
          cfg.related_port = local.port;
          auto candidate = ice::Candidate::new_server_reflexive(std::move(cfg));
          if (!candidate) {
            ZLOG_ERROR(kGathererTarget, fmt::format("Failed to new_candidate_server_reflexive: {}",
                                                    candidate.error().display()));
            break;
          }
          auto init = candidate_init(*candidate);
          if (!init) {
            ZLOG_ERROR(kGathererTarget,
                       fmt::format("Failed to RTCIceCandidate to json: {}", init.error().display()));
            break;
          }
          events_.push_back(GatherCandidate{std::move(*init)});
          break;
        }
        case StunBinding::EventKind::Timeout:
          // Said once for the pass, with how many: a server's list must not make a line of each.
          if (timeouts_++ == 0) first_timeout_ = key;
          break;
        case StunBinding::EventKind::TransactionStopped:
        case StunBinding::EventKind::AgentClosed:
          ZLOG_DEBUG(kGathererTarget,
                     fmt::format("STUN binding request from {} to {} ended without a response: {}",
                                 local.to_string(), server.to_string(), event_name(e->kind)));
          break;
      }
    }
  }
  // Candidates were queued above, so a Complete queued by finish() comes after them. One event is
  // returned a call; the caller repeats until it gets none.
  for (const auto& key : finished) finish(key);
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace zelko::webrtc::transport

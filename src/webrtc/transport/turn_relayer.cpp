/*
 * Obtains relay candidates from TURN servers and carries datagrams through the resulting
 * allocations, touching no socket itself: received datagrams and time are pushed in, and
 * transmissions, relayed data and gather events are polled out. gather() sets up a client per
 * local address and server, and handle_datagram routes each answer to the client it belongs to.
 * handle_event then drains the clients' events, which fills the relay table, settles gathering and
 * decides the fate of packets that send_via_relay parked while waiting for a permission. A client
 * removed with a release becomes a TurnRelease, which lives on separately until the server answers
 * or its deadline passes.
 */
#include "webrtc/transport/turn_relayer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/log.hpp"
#include "ice/candidate.hpp"
#include "ice/url.hpp"
#include "turn/hashing.hpp"
#include "turn/turn_error.hpp"
#include "webrtc/transport/candidate_init.hpp"
#include "webrtc/transport/local_address.hpp"
#include "webrtc/transport/stun_binding.hpp"
#include "wire/stun_message.hpp"

namespace zelko::webrtc::transport {

namespace detail {
// Orders transaction ids by their raw bytes so that they can key a std::map.
struct TidLess {
  bool operator()(const TransactionId& a, const TransactionId& b) const { return a.bytes < b.bytes; }
};
}  // namespace detail

namespace {

constexpr std::string_view kRelayerTarget = "webrtc::peer_connection::transport::turn_relayer";

using AddrPair = std::pair<SocketAddr, SocketAddr>;  // (relayed, peer)

// An IPv4-mapped IPv6 address as its IPv4 form; everything else unchanged.
wire::IpAddr unmapped(const wire::IpAddr& ip) {
  if (ip.is_v4()) return ip;
  const auto& b = ip.bytes();
  // The mapped form is ten zero bytes, then ff ff, then the IPv4 address in bytes 12 to 15. One
  // differing byte means a genuine IPv6 address, returned as it came.
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return ip;
  if (b[10] != 0xff || b[11] != 0xff) return ip;
  return wire::IpAddr::v4({b[12], b[13], b[14], b[15]});
}

// A dual-stack socket reports an IPv4 sender in mapped form while the key may hold the plain one.
// Both sides are unmapped so that the two compare equal; the ports must match exactly.
bool same_server(const SocketAddr& a, const SocketAddr& b) {
  return a.port == b.port && unmapped(a.ip) == unmapped(b.ip);
}

// Steps the last byte back by one, modulo 256 and without a borrow into byte 10: an id ending in
// 05 gives 04, one ending in 00 gives ff. gather() stores it beside the id that allocate()
// returned.
TransactionId previous_id(TransactionId id) {
  id.bytes[11] = static_cast<std::uint8_t>(id.bytes[11] - 1);
  return id;
}

// Every URL of every server in display form; nothing when one does not parse.
std::optional<std::vector<std::string>> url_texts(const std::vector<RTCIceServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    for (const auto& text : s.urls) {
      auto url = ice::IceUrl::parse(text);
      // One bad URL voids the whole list, which makes update_configuration rebuild instead of
      // rotating credentials.
      if (!url) return std::nullopt;
      out.push_back(url->to_string());
    }
  }
  return out;
}

// ChannelData starts with a big-endian channel number and payload length, two bytes each. Trailing
// padding is allowed: 40 00 00 05 in a 12-byte packet passes because 5 <= 8. The size check comes
// first, since size() - 4 would wrap around on a shorter packet.
bool is_channel_data_shape(std::span<const std::uint8_t> p) {
  if (p.size() < 4) return false;
  std::uint16_t channel = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  std::uint16_t length = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  return channel >= 0x4000 && channel <= 0x7FFF && length <= p.size() - 4;
}

// Cheap test before a full decode: a STUN header is 20 bytes long and carries the magic cookie
// 0x2112A442 in bytes 4 to 7.
bool is_stun_shape(std::span<const std::uint8_t> p) {
  return p.size() >= 20 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

// The methods that only a TURN client asks its server for.
bool is_turn_method(std::uint16_t method) {
  using wire::stun::Method;
  // Binding is left out on purpose: ICE checks and STUN gathering use it too, so it says nothing
  // about who owns an answer.
  for (Method m : {Method::Allocate, Method::Refresh, Method::CreatePermission, Method::ChannelBind})
    if (method == static_cast<std::uint16_t>(m)) return true;
  return false;
}

}  // namespace

std::string TurnClientKey::debug_text() const {
  return fmt::format("TurnClientKey {{ local: {}, server: {} }}", local.to_string(), server.to_string());
}

// ---------------------------------------------------------------- TurnRelease

std::optional<StampedDatagram> TurnRelease::poll_transmit() {
  auto d = client_.poll_outgoing();
  // Counts datagrams handed to the caller, which still has to put them on the wire.
  if (d) ++sends_;
  return d;
}

void TurnRelease::handle_read(const StampedDatagram& d) {
  // An error is only traced. It does not end the release; poll_done decides that from the relay
  // count and the deadline.
  if (auto r = client_.handle_read(d); !r)
    ZLOG_TRACE(kRelayerTarget,
               fmt::format("TURN release from {}: {}", key_.local.to_string(), r.error().display()));
}

void TurnRelease::handle_timeout(Instant now) { client_.handle_timeout(now); }

std::optional<Instant> TurnRelease::poll_timeout() const { return client_.poll_timeout(); }

// Accepts the server's address in plain or IPv4-mapped form, so an answer read from a dual-stack
// socket still matches.
bool TurnRelease::from_server(const SocketAddr& source) const { return same_server(key_.server, source); }

// Drains the client's events and tells whether this release can be discarded: the client holds no
// relay any more, or the deadline has been reached. Events other than time-outs are dropped,
// because the relay count already reflects a successful release.
bool TurnRelease::poll_done(Instant now) {
  while (auto e = client_.poll_event()) {
    if (!std::holds_alternative<turn::event::TimedOut>(*e)) continue;
    // The release went unanswered: ask again while there is time.
    if (client_.relay_count() > 0 && now < deadline() && client_.has_relay(relayed_)) {
      // The result can be ignored: if this attempt fails too, the deadline still ends the wait.
      if (auto relay = client_.relay(relayed_)) (void)relay->release(now);
    }
  }
  return client_.relay_count() == 0 || now >= deadline();
}

// ---------------------------------------------------------------- TurnRelayer

struct TurnRelayer::Impl {
  // One TURN client with its progress through gathering. Entries are looked up by key, the pair of
  // local socket address and server address.
  struct Entry {
    TurnClientKey key;
    turn::TurnClient client;
    // Display form of the URL. It goes into the candidate and is also the lookup key for new
    // credentials in update_configuration.
    std::string url_text;
    // Set once the server has granted a usable address; stays empty when the allocation failed,
    // timed out or gave an address that cannot serve as a candidate.
    std::optional<SocketAddr> relayed;
    // The id returned by allocate() and the one just below it; an event carrying either is taken
    // as the outcome of the allocation.
    std::array<TransactionId, 2> allocate_ids;
    // True once the allocation has succeeded, failed or timed out. Gathering completes when this
    // holds for every entry.
    bool settled = false;

    bool is_allocate(const TransactionId& id) const { return id == allocate_ids[0] || id == allocate_ids[1]; }
  };

  std::vector<SocketAddr> local_addrs;
  std::vector<RTCIceServer> ice_servers;
  // Compared on reconfiguration: a different policy rules out keeping the allocations.
  RTCIceTransportPolicy policy;
  std::optional<Duration> refresh_interval;
  runtime::RuntimePtr runtime;
  std::shared_ptr<const wire::crypto::Provider> crypto;
  std::shared_ptr<TurnTimeouts> timeouts;  // none: not counted
  // Time-outs not told yet: one line a second at most says them, with how many,
  // so a silent server does not make a line of each.
  std::uint64_t untold_timeouts = 0;
  // Meaningful only while untold_timeouts is above zero.
  TransactionId first_untold;
  std::optional<Instant> timeouts_told;

  // Removed clients whose release request has been started, kept until take_releases hands them
  // over.
  std::vector<TurnRelease> releases;
  std::deque<StampedDatagram> outgoing;
  std::deque<StampedDatagram> inbound;
  std::deque<GatherEvent> items;
  // Held by pointer so that an Entry stays at its address while the vector grows or shrinks.
  std::vector<std::unique_ptr<Entry>> clients;  // table order
  // Relayed address to the key of its client. Holding a key rather than a pointer means a removed
  // client is simply not found.
  std::unordered_map<SocketAddr, TurnClientKey, turn::SocketAddrHash> relays;
  // This map and the next index the same pending permission requests and must change together: the
  // id finds the pair when an answer arrives, the pair prevents a second request while one is in
  // flight.
  std::map<TransactionId, AddrPair, detail::TidLess> permissions_by_tid;
  std::map<AddrPair, TransactionId, SocketPairLess> permissions_by_pair;
  // Packets waiting for a permission, at most kBufferedPerPeer for each (relayed, peer) pair.
  std::map<AddrPair, std::deque<StampedDatagram>, SocketPairLess> buffered;
  GatherState state = GatherState::Idle;

  Entry* find(const TurnClientKey& key) {
    for (auto& e : clients)
      if (e->key == key) return e.get();
    return nullptr;
  }
  const Entry* find(const TurnClientKey& key) const { return const_cast<Impl*>(this)->find(key); }

  // Also true for an empty table, so gathering can complete after drop_client has removed the last
  // client.
  bool all_settled() const {
    return std::all_of(clients.begin(), clients.end(), [](const auto& e) { return e->settled; });
  }
  void complete_if_settled() {
    // Leaving Gathering here is what limits the end marker to one per pass, however often this is
    // called.
    if (state == GatherState::Gathering && all_settled()) {
      state = GatherState::Complete;
      items.push_back(GatherComplete{});
    }
  }

  // A failed pass still ends with the end marker once what it started has settled.
  Result<void> end_failed(Error e) {
    // If no client was started, the marker is queued right here; otherwise the state stays
    // Gathering and handle_event queues it when the last of them settles.
    complete_if_settled();
    return std::unexpected(std::move(e));
  }

  void note_timeout(const TransactionId& id) {
    if (untold_timeouts++ == 0) first_untold = id;
  }

  void say_timeouts(Instant now) {
    // Time-outs inside the quiet second stay counted for a later call. After a line at 0 s, three
    // more at 0.4 s are held back, and a call at 1 s or later logs the first id "and 2 more".
    if (untold_timeouts == 0 || (timeouts_told && now - *timeouts_told < std::chrono::seconds(1))) return;
    if (untold_timeouts == 1) {
      ZLOG_ERROR(kRelayerTarget, fmt::format("TURN transaction timed out: {}", first_untold.debug_text()));
    } else {
      ZLOG_ERROR(kRelayerTarget, fmt::format("TURN transactions timed out: {} and {} more",
                                             first_untold.debug_text(), untold_timeouts - 1));
    }
    untold_timeouts = 0;
    timeouts_told = now;
  }

  void collect_outgoing() {
    for (auto& e : clients)
      while (auto d = e->client.poll_outgoing()) outgoing.push_back(std::move(*d));
  }

  // Drops a pending permission request from both indexes. With `into` set, the pair is also
  // reported so that the caller can discard its buffered packets. An unknown id changes nothing.
  void forget_pending(const TransactionId& id, std::vector<AddrPair>* into) {
    auto it = permissions_by_tid.find(id);
    if (it == permissions_by_tid.end()) return;
    if (into) into->push_back(it->second);
    // Must come before the next erase, which destroys the pair that `it` refers to.
    permissions_by_pair.erase(it->second);
    permissions_by_tid.erase(it);
  }

  // Requires e.relayed to be set, since it is dereferenced unchecked. The related address is the
  // client's local socket, the base from which the allocation was made.
  Result<stack::RTCIceCandidateInit> relay_candidate(const Entry& e) const {
    ice::CandidateConfig cfg;
    cfg.network = "udp";
    cfg.address = e.relayed->ip.to_string();
    cfg.port = e.relayed->port;
    cfg.component = 1;
    cfg.related_address = e.key.local.ip.to_string();
    cfg.related_port = e.key.local.port;
    cfg.url = e.url_text;
    auto c = ice::Candidate::new_relay(std::move(cfg));
    if (!c) return std::unexpected(c.error());
    return candidate_init(*c);
  }

  // Route by address: the client keyed by (local, source), else the first on
  // that local socket whose server is the source. Never by port alone.
  std::optional<TurnClientKey> by_address(const wire::DatagramView& d) const {
    TurnClientKey exact{d.transport.local_addr, d.transport.peer_addr};
    if (find(exact)) return exact;
    for (const auto& e : clients) {
      // Catches a server whose address was reported in IPv4-mapped form, which the exact lookup
      // misses.
      if (e->key.local == d.transport.local_addr && same_server(e->key.server, d.transport.peer_addr))
        return e->key;
    }
    return std::nullopt;
  }

  void buffer(const AddrPair& pair, const StampedDatagram& d) {
    auto& fifo = buffered[pair];
    // A full queue loses its oldest packet, so the most recent ones are what a granted permission
    // lets through.
    if (fifo.size() >= kBufferedPerPeer) fifo.pop_front();
    fifo.push_back(d);
  }

  // Sends what was waiting for a permission on this pair, oldest first.
  void flush(const AddrPair& pair) {
    const auto& [relayed, peer] = pair;
    auto owner = relays.find(relayed);
    if (owner == relays.end()) return;
    // Taking the queue out of the map lets a packet that is refused again start a new queue
    // without disturbing this loop.
    auto node = buffered.extract(pair);
    if (node.empty()) return;
    Entry* e = find(owner->second);
    if (!e) return;
    auto& fifo = node.mapped();
    while (!fifo.empty()) {
      auto d = std::move(fifo.front());
      fifo.pop_front();
      auto relay = e->client.relay(relayed);
      if (!relay) {
        ZLOG_ERROR(kRelayerTarget, fmt::format("Failed to flush buffered relay packet to {} via {}: {}",
                                               peer.to_string(), relayed.to_string(), "Stream not existed"));
        continue;
      }
      auto r = relay->send_to(d.now, d.payload, peer);
      if (r) continue;
      if (turn::error_kind(r.error()) == turn::ErrorKind::NoPermission) {
        buffered[pair].push_back(std::move(d));  // this one waits again; the rest of the flush is dropped
        return;
      }
      ZLOG_ERROR(kRelayerTarget, fmt::format("Failed to flush buffered relay packet to {} via {}: {}",
                                             peer.to_string(), relayed.to_string(), r.error().display()));
    }
  }

  // Takes the client out of the table and erases the state tied to its relayed address. With
  // `release` and a live allocation, the client moves into a TurnRelease to give that allocation
  // back; otherwise it is destroyed here. An unknown key is ignored.
  void remove_client(const TurnClientKey& key, bool release) {
    auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& e) { return e->key == key; });
    if (it == clients.end()) return;
    std::unique_ptr<Entry> e = std::move(*it);
    clients.erase(it);
    if (release && e->relayed && e->client.has_relay(*e->relayed)) {
      auto relay = e->client.relay(*e->relayed);
      // The release is requested before the client is moved, so the TurnRelease takes it over with
      // the request already started. If the request fails, the client is dropped.
      if (relay && relay->release(runtime->now())) {
        releases.emplace_back(std::move(e->client), runtime->now(), e->key, *e->relayed);
      }
    }
    // Pending permissions and buffered packets are keyed by relayed address. Left behind, they
    // would attach to a later allocation that is given the same address.
    if (e->relayed) {
      SocketAddr relayed = *e->relayed;
      relays.erase(relayed);
      for (auto p = permissions_by_tid.begin(); p != permissions_by_tid.end();) {
        if (p->second.first == relayed) {
          permissions_by_pair.erase(p->second);
          p = permissions_by_tid.erase(p);
        } else {
          ++p;
        }
      }
      std::erase_if(buffered, [&](const auto& kv) { return kv.first.first == relayed; });
    }
  }
};

TurnRelayer::TurnRelayer(std::vector<SocketAddr> local_addrs, std::vector<RTCIceServer> ice_servers,
                         RTCIceTransportPolicy policy, std::optional<Duration> refresh_interval,
                         runtime::RuntimePtr runtime, std::shared_ptr<const wire::crypto::Provider> crypto,
                         std::shared_ptr<TurnTimeouts> timeouts)
    : impl_(std::make_unique<Impl>()) {
  impl_->local_addrs = std::move(local_addrs);
  impl_->ice_servers = std::move(ice_servers);
  impl_->policy = policy;
  impl_->refresh_interval = refresh_interval;
  impl_->runtime = std::move(runtime);
  impl_->crypto = std::move(crypto);
  impl_->timeouts = std::move(timeouts);
}

// Defaulted here rather than in the header because destroying or moving the implementation pointer
// needs the complete Impl type.
TurnRelayer::~TurnRelayer() = default;
TurnRelayer::TurnRelayer(TurnRelayer&&) noexcept = default;
TurnRelayer& TurnRelayer::operator=(TurnRelayer&&) noexcept = default;

GatherState TurnRelayer::state() const { return impl_->state; }
std::size_t TurnRelayer::client_count() const { return impl_->clients.size(); }
const std::vector<SocketAddr>& TurnRelayer::local_addrs() const { return impl_->local_addrs; }

boost::asio::awaitable<Result<void>> TurnRelayer::gather() {
  Impl& s = *impl_;
  // A pass already under way is left alone, so a repeated call starts no second set of
  // allocations.
  if (s.state == GatherState::Gathering) co_return Result<void>{};
  if (s.state == GatherState::Complete) {
    // A finished pass is not run again: the existing relays are announced once more, followed by a
    // fresh end marker. If a candidate cannot be built, the error is returned and no marker is
    // queued.
    auto r = announce_relay_candidates();
    if (r) s.items.push_back(GatherComplete{});
    co_return r;
  }
  s.state = GatherState::Gathering;
  // A copy, because the loop holds references into the list across co_await, and
  // update_configuration may replace the member while the coroutine is suspended.
  auto servers = s.ice_servers;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = ice::IceUrl::parse(text);
      // An unparsable URL ends the whole pass with an error, while an unsupported scheme or a host
      // that does not resolve costs just that URL.
      if (!url) co_return s.end_failed(url.error());
      url->username = server.username;
      url->password = server.credential;
      if (url->scheme == ice::IceUrlScheme::Stun || url->scheme == ice::IceUrlScheme::Stuns) continue;
      if (url->scheme == ice::IceUrlScheme::Turns) {
        ZLOG_WARN(kRelayerTarget, fmt::format("Skipping unsupported secure TURN url {}", url->to_string()));
        continue;
      }
      if (display_text(url->proto) != "udp") {
        ZLOG_WARN(kRelayerTarget, fmt::format("Skipping unsupported non-UDP TURN url {}", url->to_string()));
        continue;
      }
      std::string host = fmt::format("{}:{}", url->host, url->port);
      auto resolved = co_await s.runtime->resolve_host(host);
      if (!resolved) {
        ZLOG_ERROR(kRelayerTarget,
                   fmt::format("Failed to resolve TURN server {}: {}", host, resolved.error().display()));
        continue;
      }
      for (const auto& local : s.local_addrs) {
        // Takes the first resolved address of the local socket's own family. With one IPv6 and one
        // IPv4 result, an IPv4 socket gets the IPv4 one; a socket without a match is passed over.
        auto picked = std::find_if(resolved->begin(), resolved->end(),
                                   [&](const SocketAddr& a) { return a.ip.family() == local.ip.family(); });
        if (picked == resolved->end()) continue;
        TurnClientKey key{local, *picked};
        // Two URLs that lead to the same server from the same socket share one allocation, which
        // keeps the text and credentials of the first.
        if (s.find(key)) continue;
        turn::TurnClientConfig cfg;
        cfg.stun_server = picked->to_string();
        cfg.turn_server = picked->to_string();
        cfg.username = url->username;
        cfg.password = url->password;
        cfg.refresh_interval = s.refresh_interval;
        cfg.local_address = local;
        auto client = turn::TurnClient::create(std::move(cfg), s.crypto);
        if (!client) co_return s.end_failed(client.error());
        auto id = client->allocate(s.runtime->now());
        if (!id) co_return s.end_failed(id.error());
        ZLOG_DEBUG(kRelayerTarget, fmt::format("TURN allocation started from {} to {} via {}",
                                               local.to_string(), picked->to_string(), url->to_string()));
        // The allocate ids are stored so that handle_event can tell the allocation's outcome from
        // that of a permission request.
        s.clients.push_back(std::make_unique<Impl::Entry>(Impl::Entry{
            key, std::move(*client), url->to_string(), std::nullopt, {*id, previous_id(*id)}, false}));
      }
    }
  }
  // Without clients there will be no event to complete the pass, so the end marker is queued at
  // once.
  if (s.clients.empty()) {
    s.state = GatherState::Complete;
    s.items.push_back(GatherComplete{});
  }
  co_return Result<void>{};
}

// Queues a candidate for each client that has a relayed address. An error stops the walk, but
// candidates queued before it stay queued.
Result<void> TurnRelayer::announce_relay_candidates() {
  for (const auto& e : impl_->clients) {
    if (!e->relayed) continue;
    auto init = impl_->relay_candidate(*e);
    if (!init) return std::unexpected(init.error());
    impl_->items.push_back(GatherCandidate{std::move(*init)});
  }
  return {};
}

std::optional<StampedDatagram> TurnRelayer::poll_transmit() {
  // Collecting first makes datagrams the clients have produced since the last call available now.
  impl_->collect_outgoing();
  if (impl_->outgoing.empty()) return std::nullopt;
  auto d = std::move(impl_->outgoing.front());
  impl_->outgoing.pop_front();
  return d;
}

bool TurnRelayer::has_pending_output() {
  impl_->collect_outgoing();
  // Waiting releases count as output too: until take_releases fetches them, nobody sends their
  // requests.
  return !impl_->outgoing.empty() || !impl_->releases.empty();
}

// Processes the pending events of all clients, then returns one queued item. Call it until it
// returns nothing, or the remaining candidates and the end marker wait for the next call.
std::optional<GatherEvent> TurnRelayer::handle_event() {
  Impl& s = *impl_;
  std::vector<TurnClientKey> keys;
  for (const auto& e : s.clients) keys.push_back(e->key);
  for (const auto& key : keys) {
    Impl::Entry* e = s.find(key);
    if (!e) continue;
    // Outcomes are gathered while the client's event queue is drained and applied afterwards, so
    // flushing does not call into the client in the middle of the drain.
    std::vector<AddrPair> permitted, failed;
    std::vector<StampedDatagram> received;
    std::optional<Result<stack::RTCIceCandidateInit>> candidate;
    bool settled_now = false;
    while (auto ev = e->client.poll_event()) {
      if (auto* t = std::get_if<turn::event::TimedOut>(&*ev)) {
        s.note_timeout(t->id);
        if (s.timeouts) s.timeouts->fetch_add(1, std::memory_order_relaxed);
        // A timed-out permission request gives up its waiting packets. A timed-out allocation
        // settles its client, so a silent server cannot hold gathering open. Other ids are merely
        // counted.
        if (s.permissions_by_tid.contains(t->id)) {
          s.forget_pending(t->id, &failed);
        } else if (e->is_allocate(t->id)) {
          e->settled = settled_now = true;
        }
      } else if (auto* a = std::get_if<turn::event::Allocated>(&*ev)) {
        if (!e->is_allocate(a->id)) {
          ZLOG_WARN(kRelayerTarget, "Ignoring unknown TurnEvent variant");
          continue;
        }
        // Settled even if the address is rejected below, since gathering must still be able to
        // complete.
        e->settled = settled_now = true;
        if (!is_candidate_address(a->relayed)) {
          // Nobody can send to it: give the allocation back and offer nothing.
          ZLOG_WARN(kRelayerTarget,
                    fmt::format("TURN server {} gave {} the relayed address {}, which no friend can reach; "
                                "no relay candidate",
                                key.server.to_string(), key.local.to_string(), a->relayed.to_string()));
          if (auto relay = e->client.relay(a->relayed)) (void)relay->release(s.runtime->now());
          continue;
        }
        // Must precede relay_candidate, which reads the address from the entry.
        e->relayed = a->relayed;
        s.relays[a->relayed] = key;
        candidate = s.relay_candidate(*e);
      } else if (auto* f = std::get_if<turn::event::AllocationFailed>(&*ev)) {
        if (!e->is_allocate(f->id)) {
          ZLOG_WARN(kRelayerTarget, "Ignoring unknown TurnEvent variant");
          continue;
        }
        ZLOG_ERROR(kRelayerTarget,
                   fmt::format("TURN allocation failed from {} to {}: {}", key.local.to_string(),
                               key.server.to_string(), f->error.display()));
        e->settled = settled_now = true;
      } else if (auto* g = std::get_if<turn::event::PermissionGranted>(&*ev)) {
        auto it = s.permissions_by_tid.find(g->id);
        if (it == s.permissions_by_tid.end()) continue;
        // Copied out because forget_pending erases the map entry behind `it`.
        SocketAddr relayed = it->second.first;
        s.forget_pending(g->id, nullptr);
        permitted.emplace_back(relayed, g->peer);
      } else if (auto* pf = std::get_if<turn::event::PermissionFailed>(&*ev)) {
        ZLOG_ERROR(kRelayerTarget, fmt::format("TURN permission request failed: {}", pf->error.display()));
        s.forget_pending(pf->id, &failed);
      } else if (auto* data = std::get_if<turn::event::PeerData>(&*ev)) {
        // Without a recorded relayed address there is no local address to stamp on the datagram,
        // so the data is dropped.
        if (!e->relayed) continue;
        StampedDatagram d;
        d.now = s.runtime->now();
        // The datagram is presented as if it had arrived on the relayed address straight from the
        // peer. Swapping nothing but direction, a reply from that local address is then recognised
        // by is_relay_address.
        d.transport = {*e->relayed, data->from, wire::TransportProtocol::Udp, std::nullopt};
        d.payload = std::move(data->data);
        received.push_back(std::move(d));
      }
      // MappedAddress and MappedAddressFailed: nothing to do here.
    }
    for (const auto& pair : permitted) s.flush(pair);
    // The pair is no longer pending, so the next packet sent to this peer asks for a permission
    // again.
    for (const auto& pair : failed) s.buffered.erase(pair);
    for (auto& d : received) s.inbound.push_back(std::move(d));
    if (candidate) {
      if (*candidate) {
        ZLOG_TRACE(kRelayerTarget, fmt::format("LocalRelayCandidate {}", debug_text(**candidate)));
        s.items.push_back(GatherCandidate{std::move(**candidate)});
      } else {
        ZLOG_ERROR(kRelayerTarget, fmt::format("failed to build relay candidate after allocation: {}",
                                               candidate->error().display()));
      }
    }
    // Comes after the candidate is queued, so that the end marker follows it.
    if (settled_now) s.complete_if_settled();
  }
  s.say_timeouts(s.runtime->now());
  if (s.items.empty()) return std::nullopt;
  auto item = std::move(s.items.front());
  s.items.pop_front();
  return item;
}

std::optional<StampedDatagram> TurnRelayer::poll_inbound() {
  if (impl_->inbound.empty()) return std::nullopt;
  auto d = std::move(impl_->inbound.front());
  impl_->inbound.pop_front();
  return d;
}

// Finds the client that owns a received datagram without changing anything. An empty result means
// that the datagram is not for TURN and may belong to another user of the socket.
std::optional<TurnClientKey> TurnRelayer::client_for_datagram(const wire::DatagramView& d) const {
  const Impl& s = *impl_;
  // Channel numbers make the first byte 0x40 to 0x7F, while a STUN message starts with two zero
  // bits, so the order of these tests cannot confuse the two.
  if (is_channel_data_shape(d.payload)) return s.by_address(d);
  if (!is_stun_shape(d.payload)) return std::nullopt;
  auto m = wire::stun::Message::decode(d.payload);
  if (!m) return std::nullopt;
  switch (m->message_class()) {
    case wire::stun::MessageClass::Request:
      // A TURN client receives no requests from its server; these are connectivity checks for the
      // ICE agent.
      return std::nullopt;
    case wire::stun::MessageClass::Indication:
      // An indication answers no request, so there is no transaction to match and the address
      // alone decides.
      return s.by_address(d);
    case wire::stun::MessageClass::SuccessResponse:
    case wire::stun::MessageClass::ErrorResponse:
      for (const auto& e : s.clients) {
        // The transaction id alone is not enough: the answer must come from that client's server.
        if (e->key.local == d.transport.local_addr && same_server(e->key.server, d.transport.peer_addr) &&
            e->client.has_transaction(m->transaction_id()))
          return e->key;
      }
      // A late or repeated answer to a TURN request (the one after a retransmission)
      // is still its server's: its client drops it. Only Binding answers may be the
      // STUN gatherer's or the ICE agent's.
      if (is_turn_method(m->method())) return s.by_address(d);
      return std::nullopt;
  }
  return std::nullopt;
}

Result<void> TurnRelayer::handle_datagram(const StampedDatagram& d) {
  auto key = client_for_datagram(d);
  // A datagram that no client claims is ignored and reported as success.
  if (!key) return {};
  Impl::Entry* e = impl_->find(*key);
  if (!e) return {};
  return e->client.handle_read(d);
}

bool TurnRelayer::is_relay_address(const SocketAddr& addr) const { return impl_->relays.contains(addr); }

// Sends a packet whose local address is a relayed one. Success does not mean that it left: it may
// be buffered until a permission is granted, or dropped if the relay cannot reach the peer.
Result<void> TurnRelayer::send_via_relay(const StampedDatagram& d) {
  Impl& s = *impl_;
  const SocketAddr& relayed = d.transport.local_addr;
  const SocketAddr& peer = d.transport.peer_addr;
  auto owner = s.relays.find(relayed);
  if (owner == s.relays.end())
    return fail(fmt::format("unknown relay local address {} for outbound packet", relayed.to_string()));
  Impl::Entry* e = s.find(owner->second);
  if (!e) return fail(fmt::format("missing TURN client for relay local address {}", relayed.to_string()));
  auto relay = e->client.relay(relayed);
  if (!relay) return std::unexpected(relay.error());
  auto r = relay->send_to(d.now, d.payload, peer);
  if (r || turn::error_kind(r.error()) != turn::ErrorKind::NoPermission) return r;

  // Checked before a permission is requested, so an unreachable peer costs neither a request nor
  // buffer space.
  if (!can_reach(relayed.ip, peer.ip)) {
    ZLOG_DEBUG(kRelayerTarget, fmt::format("no TURN permission toward {} (unreachable from relay {})",
                                           peer.to_string(), relayed.to_string()));
    return {};
  }
  AddrPair pair{relayed, peer};
  // One request per pair at a time: packets that follow while it is pending just join the queue.
  if (!s.permissions_by_pair.contains(pair)) {
    auto id = relay->create_permission(d.now, peer);
    if (!id) return std::unexpected(id.error());
    // Without an id nothing is recorded as pending, so the next refused packet to this pair asks
    // again.
    if (*id) {
      s.permissions_by_tid[**id] = pair;
      s.permissions_by_pair[pair] = **id;
    }
  }
  s.buffer(pair, d);
  return {};
}

// The earliest deadline among the clients in the table, or nothing if none has one. Clients being
// released are not included; each TurnRelease has a timer of its own.
std::optional<Instant> TurnRelayer::poll_timeout() const {
  std::optional<Instant> earliest;
  for (const auto& e : impl_->clients) {
    auto t = e->client.poll_timeout();
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

Result<void> TurnRelayer::handle_timeout(Instant now) {
  // Every client is given the time, whether or not its own deadline has come.
  for (auto& e : impl_->clients) e->client.handle_timeout(now);
  return {};
}

Result<void> TurnRelayer::update_configuration(std::vector<RTCIceServer> ice_servers,
                                               RTCIceTransportPolicy policy) {
  Impl& s = *impl_;
  auto old_urls = url_texts(s.ice_servers);
  auto new_urls = url_texts(ice_servers);
  // Allocations survive only if the policy is unchanged, each client already has a relayed address
  // and the URL lists match in order. Swapping two servers is enough to force a rebuild; a change
  // of username or credential alone is not.
  bool rotate =
      policy == s.policy && !s.clients.empty() &&
      std::all_of(s.clients.begin(), s.clients.end(), [](const auto& e) { return e->relayed.has_value(); }) &&
      old_urls && new_urls && *old_urls == *new_urls;
  if (rotate) {
    std::map<std::string, std::pair<std::string, std::string>> credentials;
    for (const auto& server : ice_servers)
      for (const auto& text : server.urls)
        if (auto url = ice::IceUrl::parse(text))
          credentials[url->to_string()] = {server.username, server.credential};
    for (auto& e : s.clients) {
      auto it = credentials.find(e->url_text);
      if (it == credentials.end()) continue;
      (void)e->client.set_credentials(it->second.first, it->second.second);
      if (auto r = e->client.refresh_all(s.runtime->now())) {
        ZLOG_DEBUG(kRelayerTarget, fmt::format("TURN credentials rotated for {} via {}, allocation kept",
                                               e->key.local.to_string(), e->url_text));
      } else {
        ZLOG_WARN(kRelayerTarget, fmt::format("TURN credential rotation: refresh failed for {} via {}: {}",
                                              e->key.local.to_string(), e->url_text, r.error().display()));
      }
    }
    s.ice_servers = std::move(ice_servers);
    return {};
  }
  // Keys are copied first because remove_client erases from the table being walked.
  std::vector<TurnClientKey> keys;
  for (const auto& e : s.clients) keys.push_back(e->key);
  for (const auto& key : keys) s.remove_client(key, true);
  // Discards everything queued under the old configuration, but not `releases`, whose requests
  // still have to be sent. The Idle state set below lets the next gather() start from the
  // beginning.
  s.relays.clear();
  s.permissions_by_tid.clear();
  s.permissions_by_pair.clear();
  s.buffered.clear();
  s.outgoing.clear();
  s.inbound.clear();
  s.items.clear();
  s.ice_servers = std::move(ice_servers);
  s.policy = policy;
  s.state = GatherState::Idle;
  return {};
}

// Does not complete a pass in progress, even if this was the last unsettled client; drop_client
// does.
void TurnRelayer::remove_client(const TurnClientKey& key, bool release) {
  impl_->remove_client(key, release);
}

// Forgets the client without asking the server to free its allocation, then completes gathering if
// no remaining client is unsettled.
Result<void> TurnRelayer::drop_client(const TurnClientKey& key) {
  impl_->remove_client(key, false);
  impl_->complete_if_settled();
  return {};
}

// Clients with a live allocation move to the release list; the others are simply discarded. The
// releases are then fetched with take_releases.
Result<void> TurnRelayer::release_all() {
  std::vector<TurnClientKey> keys;
  for (const auto& e : impl_->clients) keys.push_back(e->key);
  for (const auto& key : keys) impl_->remove_client(key, true);
  return {};
}

// Empties the list, so each release is handed out once and the caller becomes responsible for
// driving it.
std::vector<TurnRelease> TurnRelayer::take_releases() { return std::exchange(impl_->releases, {}); }

}  // namespace zelko::webrtc::transport

/*
 * Runs a TURN client without touching a socket: the caller feeds handle_read and handle_timeout
 * and drains poll_outgoing, poll_event and poll_timeout. Requests go through start into
 * transactions_, where a response is matched by id before the handler for its method sees it.
 * Allocation takes two rounds, one to learn realm and nonce and one signed, and its success stores
 * the relay record from which later requests take nonce and key. A RelayHandle works on that
 * record: create_permission has to be granted before send_to, which uses indications until a
 * channel is bound.
 */
#include "turn/client.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "turn/message_text.hpp"
#include "turn/resolve.hpp"
#include "turn/turn_error.hpp"
#include "wire/channel_data.hpp"
#include "wire/stun_attributes.hpp"

namespace zelko::turn {
namespace {

namespace stun = wire::stun;
using stun::MessageClass;
using stun::Method;

constexpr const char* kClient = "melsor::client";
constexpr const char* kRelay = "melsor::client::relay";
constexpr std::uint8_t kUdp = 17;
constexpr std::uint16_t kStaleNonce = 438;
// Counts the resends after the first request: retries 0, 1 and 2 make three sends in all, and a
// third 438 in a row ends it.
constexpr std::uint8_t kMaxStaleNonceRetries = 2;
// TURN keeps a channel binding for 10 minutes, so binding again once 5 have passed leaves time for
// retries before the server drops it.
constexpr Duration kBindingLifetime = std::chrono::seconds(300);
// The gap send_to keeps between bind attempts for one peer, so that a stream of packets does not
// start a request for each.
constexpr Duration kBindingRetry = std::chrono::seconds(5);

bool same_endpoint(const SocketAddr& a, const SocketAddr& b) { return a.ip == b.ip && a.port == b.port; }

// Lets allocate return the id of the second request before that request exists. Only the last byte
// moves, and it wraps without a carry: 0x07 gives 0x08, 0xFF gives 0x00.
TransactionId next_id(TransactionId id) {
  id.bytes[11] = static_cast<std::uint8_t>(id.bytes[11] + 1);
  return id;
}

// Fits a duration to the 32-bit LIFETIME value. Fractions are cut, so 1500 ms gives 1 and 500 ms
// gives 0, which in a Refresh asks for release; larger values stop at 0xFFFFFFFF.
std::uint32_t whole_seconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s <= 0 ? 0 : s > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

std::optional<std::uint16_t> error_code(const stun::Message& m) {
  auto c = stun::get_error_code(m);
  if (!c) return std::nullopt;
  return c->code;
}

// NONCE and REALM as text: absent gives "attribute not found", bytes that are not
// UTF-8 a conversion error.
Result<std::string> read_text(const stun::Message& m, std::uint16_t type) {
  auto t = stun::get_text(m, type);
  if (t && !is_valid_utf8(*t)) return fail("invalid utf-8 sequence in STUN text attribute");
  return t;
}

template <class T>
Result<void> as_void(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::string TurnClientConfig::debug_text() const {
  return fmt::format(
      "TurnClientConfig {{ stun_server: {:?}, turn_server: {:?}, username: {}, password: {}, realm: {:?}, "
      "software: {:?}, refresh_interval: {}, local_address: {}, rto_ms: {}, reliable: {} }}",
      stun_server, turn_server, zelko::log::kRedacted, zelko::log::kRedacted, realm, software,
      refresh_interval
          ? fmt::format("{} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(*refresh_interval).count())
          : std::string("none"),
      local_address.to_string(), rto_ms, reliable);
}

// ---- construction and credentials ----

Result<TurnClient> TurnClient::create(TurnClientConfig config,
                                      std::shared_ptr<const wire::crypto::Provider> crypto) {
  TurnClient c;
  const auto family = config.local_address.ip.family();
  if (!config.stun_server.empty()) {
    auto a = resolve_server(config.stun_server, family);
    if (!a) return std::unexpected(a.error());
    c.stun_server_ = *a;
  }
  // An empty name leaves the address unset and the client is still created; start and
  // queue_to_server then answer NoTurnServer.
  if (!config.turn_server.empty()) {
    auto a = resolve_server(config.turn_server, family);
    if (!a) return std::unexpected(a.error());
    c.turn_server_ = *a;
  }
  c.username_ = std::move(config.username);
  c.password_ = std::move(config.password);
  c.realm_ = std::move(config.realm);
  c.software_ = std::move(config.software);
  c.refresh_interval_ = config.refresh_interval;
  c.local_ = config.local_address;
  c.rto_ms_ = config.rto_ms == 0 ? 200 : config.rto_ms;
  c.reliable_ = config.reliable;
  c.crypto_ = std::move(crypto);
  return c;
}

// TURN's long-term key: MD5 over user name, realm and password, so u, r and p are hashed as u:r:p.
// It reads realm_, which has to be set before the call; handle_allocate does that from the
// server's answer.
Result<std::vector<std::uint8_t>> TurnClient::derive_key(std::string_view username,
                                                         std::string_view password) const {
  const std::string joined = fmt::format("{}:{}:{}", username, realm_, password);
  auto digest = crypto_->md5(wire::crypto::bytes_of(joined));
  if (digest.size() != 16)
    return fail(fmt::format("provider returned an invalid MD5 digest length: {}", digest.size()));
  return digest;
}

// The key is derived before anything changes, so a failure leaves the old credentials and keys in
// place. Each relay gets the new key because add_credentials signs with the relay's copy, not with
// password_.
Result<void> TurnClient::set_credentials(std::string username, std::string password) {
  auto key = derive_key(username, password);
  if (!key) return std::unexpected(key.error());
  username_ = std::move(username);
  password_ = std::move(password);
  for (auto& [addr, relay] : relays_) relay.integrity_key = *key;
  return {};
}

// The handle refers back to this client and must not outlive it. It looks the relay up by address
// on each call, so a relay dropped meanwhile gives ConnClosed.
Result<RelayHandle> TurnClient::relay(const SocketAddr& relayed) {
  if (!relays_.contains(relayed)) return fail("Stream not existed");
  return RelayHandle(*this, relayed);
}

// The pointer is good only until the relay is erased, which a refresh answer with lifetime 0 does.
const TurnRelay* TurnClient::relay_state(const SocketAddr& relayed) const {
  auto it = relays_.find(relayed);
  return it == relays_.end() ? nullptr : &it->second;
}

// ---- sending ----

Result<TransactionId> TurnClient::start(Instant now, Result<std::vector<std::uint8_t>> message,
                                        TurnTransactionKind kind, std::uint8_t stale_retries) {
  // Senders may pass a builder's result unchecked; its error comes out here, before a transaction
  // is made.
  if (!message) return std::unexpected(message.error());
  if (!turn_server_) return std::unexpected(make_error(ErrorKind::NoTurnServer));
  return transactions_.start(now, std::move(*message), local_, *turn_server_, std::move(kind), rto_ms_,
                             reliable_, outgoing_, stale_retries);
}

// MESSAGE-INTEGRITY covers only what stands before it, so add every other attribute first. Callers
// put just the FINGERPRINT after it, which STUN requires to be last.
stun::MessageBuilder& TurnClient::add_credentials(stun::MessageBuilder& b, const TurnRelay& relay) const {
  return b.add_username(username_)
      .add_realm(realm_)
      .add_nonce(relay.nonce)
      .add_message_integrity(relay.integrity_key);
}

// For Send indications and ChannelData, which get no answer: they bypass transactions_, so nothing
// resends them.
Result<void> TurnClient::queue_to_server(Instant now, std::vector<std::uint8_t> payload) {
  if (!turn_server_) return std::unexpected(make_error(ErrorKind::NoTurnServer));
  StampedDatagram d;
  d.now = now;
  d.transport.local_addr = local_;
  d.transport.peer_addr = *turn_server_;
  d.transport.transport_protocol = reliable_ ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp;
  d.payload = std::move(payload);
  outgoing_.push_back(std::move(d));
  return {};
}

// Sends the unsigned Allocate that a server answers with its realm and nonce. The id returned
// belongs to the signed second request, which handle_allocate builds with the same next_id, so the
// Allocated event carries it.
Result<TransactionId> TurnClient::allocate(Instant now) {
  auto msg = stun::MessageBuilder({Method::Allocate, MessageClass::Request}, TransactionId::random())
                 .add_requested_transport(kUdp)
                 .add_fingerprint()
                 .build();
  if (!msg) return std::unexpected(msg.error());
  ZLOG_DEBUG(kClient, "client.Allocate call PerformTransaction 1");
  auto id = start(now, std::move(msg), kind::Allocate{});
  if (!id) return id;
  return next_id(*id);
}

// The transaction keeps the relayed address and not a reference, because the relay may be gone
// when the answer comes.
Result<void> TurnClient::send_refresh(Instant now, TurnRelay& relay, Duration lifetime,
                                      std::uint8_t stale_retries) {
  stun::MessageBuilder b({Method::Refresh, MessageClass::Request}, TransactionId::random());
  b.add_lifetime(whole_seconds(lifetime));
  add_credentials(b, relay).add_fingerprint();
  return as_void(start(now, b.build(), kind::Refresh{relay.relayed}, stale_retries));
}

// One request covers all the peers given. single is set when create_permission asks for one peer,
// and only then does the answer raise an event; the timer passes nullopt.
Result<TransactionId> TurnClient::send_create_permission(Instant now, TurnRelay& relay,
                                                         const std::vector<SocketAddr>& peers,
                                                         std::optional<SocketAddr> single,
                                                         std::uint8_t stale_retries) {
  stun::MessageBuilder b({Method::CreatePermission, MessageClass::Request}, TransactionId::random());
  for (const auto& p : peers) b.add_xor_address(stun::attr::kXorPeerAddress, p);
  add_credentials(b, relay).add_fingerprint();
  return start(now, b.build(), kind::CreatePermission{relay.relayed, single}, stale_retries);
}

Result<void> TurnClient::send_channel_bind(Instant now, TurnRelay& relay, const ChannelBinding& binding,
                                           std::uint8_t stale_retries) {
  stun::MessageBuilder b({Method::ChannelBind, MessageClass::Request}, TransactionId::random());
  b.add_xor_address(stun::attr::kXorPeerAddress, binding.peer).add_channel_number(binding.number);
  add_credentials(b, relay).add_fingerprint();
  auto msg = b.build();
  ZLOG_DEBUG(kRelay, "UDPConn.bind call PerformTransaction 1");
  return as_void(start(now, std::move(msg), kind::ChannelBind{relay.relayed, binding.peer}, stale_retries));
}

Result<void> TurnClient::send_indication(Instant now, std::span<const std::uint8_t> data,
                                         const SocketAddr& peer) {
  auto msg = stun::MessageBuilder({Method::Send, MessageClass::Indication}, TransactionId::random())
                 .add_data(data)
                 .add_xor_address(stun::attr::kXorPeerAddress, peer)
                 .add_fingerprint()
                 .build();
  if (!msg) return std::unexpected(msg.error());
  return queue_to_server(now, std::move(*msg));
}

Result<void> TurnClient::send_channel_data(Instant now, std::span<const std::uint8_t> data,
                                           std::uint16_t number) {
  // The ChannelData header has a 16-bit length field, so a longer payload could not be stated.
  if (data.size() > 0xFFFF) return fail("ChannelData payload is longer than 65535 bytes");
  std::vector<std::uint8_t> out;
  wire::encode_channel_data(number, data, out);
  return queue_to_server(now, std::move(out));
}

Result<void> TurnClient::refresh_all(Instant now) {
  // Addresses and lifetimes are copied and each relay is looked up again, so no iterator into
  // relays_ is held across a send. The first failure ends the loop and leaves the later relays
  // without a request.
  std::vector<std::pair<SocketAddr, Duration>> snapshot;
  for (const auto& [addr, relay] : relays_) snapshot.emplace_back(addr, relay.lifetime);
  for (const auto& [addr, lifetime] : snapshot) {
    auto it = relays_.find(addr);
    if (it == relays_.end()) return fail("Stream not existed");
    if (auto r = send_refresh(now, it->second, lifetime); !r) return r;
  }
  return {};
}

// ---- polling and timers ----

std::optional<StampedDatagram> TurnClient::poll_outgoing() {
  while (auto d = transactions_.poll_transmit()) outgoing_.push_back(std::move(*d));
  // Datagrams from transactions_ have been moved in behind those already queued, so both kinds
  // leave in one order.
  if (outgoing_.empty()) return std::nullopt;
  auto d = std::move(outgoing_.front());
  outgoing_.pop_front();
  return d;
}

std::optional<TurnEvent> TurnClient::poll_event() {
  while (auto e = transactions_.poll_event()) events_.push_back(std::move(*e));
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// The earliest of the transaction deadlines and both timers of each relay: with a transaction due
// at 9 s and a relay at 4 s and 30 s it gives 4 s. Ask again after other calls, since sends and
// answers move these times.
std::optional<Instant> TurnClient::poll_timeout() const {
  std::optional<Instant> earliest = transactions_.earliest_deadline();
  for (const auto& [addr, relay] : relays_) {
    const Instant t = std::min(relay.refresh_at, relay.permission_refresh_at);
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

void TurnClient::handle_timeout(Instant now) {
  transactions_.handle_timeout(now);
  for (auto& [addr, relay] : relays_) relay_timer(now, relay);
}

// Each deadline is moved on before its send, so poll_timeout does not report the same past time
// again and a failed send waits for the next period. Send errors are dropped so that the remaining
// relays still get their turn.
void TurnClient::relay_timer(Instant now, TurnRelay& relay) {
  bool refresh = false, permissions = false;
  if (relay.refresh_at <= now) {
    relay.refresh_at = now + relay.refresh_period();
    refresh = true;
  }
  if (relay.permission_refresh_at <= now) {
    relay.permission_refresh_at = now + kPermissionRefresh;
    permissions = true;
  }
  if (refresh) (void)send_refresh(now, relay, relay.lifetime);
  if (permissions) {
    std::vector<SocketAddr> peers;
    for (const auto& [peer, state] : relay.permissions) peers.push_back(peer);
    if (peers.empty()) {
      ZLOG_DEBUG(kRelay, "no permission to refresh");
    } else {
      (void)send_create_permission(now, relay, peers, std::nullopt);
    }
  }
}

// ---- inbound ----

Result<void> TurnClient::handle_read(const StampedDatagram& d) {
  std::span<const std::uint8_t> p = d.payload;
  // The size test has to come first for bytes 4 to 7 to be readable. They hold STUN's magic
  // cookie, 0x2112A442; without it the datagram is tried as ChannelData.
  if (p.size() >= stun::kHeaderSize && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42) {
    auto m = stun::Message::decode(p);
    if (!m) return std::unexpected(m.error());
    return handle_stun(d, *m);
  }
  if (auto cd = wire::parse_channel_data(p)) return handle_channel_data(d, cd->number, cd->data);
  if (stun_server_ && same_endpoint(d.transport.peer_addr, *stun_server_))
    return fail("non-STUN message from STUN server");
  ZLOG_TRACE(kClient, "non-STUN/TURN packet, unhandled");
  return {};
}

Result<void> TurnClient::handle_channel_data(const StampedDatagram& d, std::uint16_t number,
                                             std::span<const std::uint8_t> data) {
  if (!turn_server_ || !same_endpoint(d.transport.peer_addr, *turn_server_)) {
    ZLOG_DEBUG(kClient, fmt::format("channel data from {}, not the TURN server; dropped",
                                    d.transport.peer_addr.to_string()));
    return {};
  }
  // ChannelData names its peer only by the number, so without a current binding the data cannot be
  // attributed and the call fails.
  const ChannelBinding* b = bindings_.find_by_number(number);
  if (!b) return fail("no binding found for channel");
  ZLOG_TRACE(kClient, fmt::format("channel data received from {} (ch={})", b->peer.to_string(), number));
  events_.push_back(event::PeerData{b->peer, std::vector<std::uint8_t>(data.begin(), data.end()), number});
  return {};
}

// A missing peer or data attribute is an error, while a wrong source or a peer without permission
// only drops the datagram and returns success.
Result<void> TurnClient::handle_data_indication(const StampedDatagram& d, const stun::Message& m) {
  auto peer = stun::get_xor_address(m, stun::attr::kXorPeerAddress);
  if (!peer) return std::unexpected(peer.error());
  auto data = stun::get_data(m);
  if (!data) return std::unexpected(data.error());
  if (!turn_server_ || !same_endpoint(d.transport.peer_addr, *turn_server_)) {
    ZLOG_DEBUG(kClient, fmt::format("data indication from {}, not the TURN server; dropped",
                                    d.transport.peer_addr.to_string()));
    return {};
  }
  // Permissions go by IP address alone (RFC 5766 §8).
  bool permitted = false;
  // A grant made for port 4000 of a host also admits data from its port 5000. Every relay is
  // searched, as the indication is not tied to one here.
  for (const auto& [addr, relay] : relays_)
    for (const auto& [p, state] : relay.permissions)
      permitted = permitted || (state == PermissionState::Permitted && p.ip == peer->ip);
  if (!permitted) {
    ZLOG_DEBUG(kClient,
               fmt::format("data indication from {} without a permission; dropped", peer->to_string()));
    return {};
  }
  ZLOG_DEBUG(kClient, fmt::format("data indication received from {}", peer->to_string()));
  events_.push_back(
      event::PeerData{*peer, std::vector<std::uint8_t>(data->begin(), data->end()), std::nullopt});
  return {};
}

Result<void> TurnClient::handle_stun(const StampedDatagram& d, const stun::Message& m) {
  switch (m.message_class()) {
    case MessageClass::Request:
      return fail(fmt::format("ErrUnexpectedStunrequestMessage : {}", message_text(m)));
    case MessageClass::Indication:
      if (m.method() == static_cast<std::uint16_t>(Method::Data)) return handle_data_indication(d, m);
      return {};
    default:
      break;
  }
  // Taking the transaction out ends it whatever the response says, so a repeated response finds
  // none and is dropped. A handler that wants to go on has to start a new one.
  auto t = transactions_.remove(m.transaction_id());
  if (!t) {
    ZLOG_DEBUG(kClient, fmt::format("no transaction for {}", message_text(m)));
    return {};
  }
  const Instant now = d.now;
  const bool error = m.message_class() == MessageClass::ErrorResponse;
  // The response's method picks the handler, but the handlers read the stored kind with std::get,
  // which throws on another type. The holds_alternative tests keep a mismatched answer away from
  // them.
  switch (static_cast<Method>(m.method())) {
    case Method::Binding: {
      if (error) {
        events_.push_back(event::MappedAddressFailed{m.transaction_id(), error_response_error(m)});
      } else if (auto a = stun::get_xor_address(m, stun::attr::kXorMappedAddress)) {
        events_.push_back(event::MappedAddress{m.transaction_id(), *a});
      } else {
        events_.push_back(event::MappedAddressFailed{m.transaction_id(), a.error()});
      }
      return {};
    }
    case Method::Allocate:
      return handle_allocate(now, m, *t);
    case Method::Refresh:
      if (std::holds_alternative<kind::Refresh>(t->kind)) return handle_refresh(now, m, *t);
      return {};
    case Method::CreatePermission:
      if (std::holds_alternative<kind::CreatePermission>(t->kind))
        return handle_create_permission(now, m, *t);
      return {};
    case Method::ChannelBind:
      if (std::holds_alternative<kind::ChannelBind>(t->kind)) return handle_channel_bind(now, m, *t);
      return {};
    default:
      return {};
  }
}

// Serves both rounds, told apart by the kind stored with the transaction: Allocate leads to the
// signed request, AllocateAuthenticated to a stored relay or a failure event.
Result<void> TurnClient::handle_allocate(Instant now, const stun::Message& m, const TurnTransaction& t) {
  const TransactionId id = m.transaction_id();
  if (std::holds_alternative<kind::Allocate>(t.kind)) {
    auto nonce = read_text(m, stun::attr::kNonce);
    if (!nonce) {
      events_.push_back(event::AllocationFailed{id, nonce.error()});
      return {};
    }
    auto realm = read_text(m, stun::attr::kRealm);
    if (!realm) {
      events_.push_back(event::AllocationFailed{id, realm.error()});
      return {};
    }
    // Has to be stored before derive_key, which hashes realm_ and would otherwise make a key for
    // the earlier realm.
    realm_ = *realm;
    auto key = derive_key(username_, password_);
    if (!key) return std::unexpected(key.error());
    auto msg = stun::MessageBuilder({Method::Allocate, MessageClass::Request}, next_id(id))
                   .add_requested_transport(kUdp)
                   .add_username(username_)
                   .add_realm(realm_)
                   .add_nonce(*nonce)
                   .add_message_integrity(*key)
                   .add_fingerprint()
                   .build();
    if (!msg) return std::unexpected(msg.error());
    ZLOG_DEBUG(kClient, "client.Allocate call PerformTransaction 2");
    // The nonce travels in the kind so that the success answer can hand it to the new relay.
    return as_void(start(now, std::move(msg), kind::AllocateAuthenticated{*nonce}));
  }
  const auto* auth = std::get_if<kind::AllocateAuthenticated>(&t.kind);
  if (!auth) return {};
  if (m.message_class() == MessageClass::ErrorResponse) {
    events_.push_back(event::AllocationFailed{id, error_response_error(m)});
    return {};
  }
  auto relayed = stun::get_xor_address(m, stun::attr::kXorRelayedAddress);
  if (!relayed) return std::unexpected(relayed.error());
  auto lifetime = stun::get_lifetime(m);
  if (!lifetime) return std::unexpected(lifetime.error());
  // handle_refresh takes lifetime 0 to mean released, so such an allocation is reported as failed
  // and not stored.
  if (*lifetime == 0) {
    events_.push_back(event::AllocationFailed{id, Error("Allocate success response carried LIFETIME=0; RFC "
                                                        "5766 §6.2 requires at least the default lifetime")});
    return {};
  }
  auto key = derive_key(username_, password_);
  if (!key) return std::unexpected(key.error());
  relays_.insert_or_assign(*relayed, TurnRelay(now, *relayed, std::move(*key), auth->nonce,
                                               std::chrono::seconds(*lifetime), refresh_interval_));
  events_.push_back(event::Allocated{id, *relayed});
  return {};
}

// Decides whether a 438 is worth another send: the response needs a NONCE that differs from the
// relay's, and fewer than two retries may be spent. Only then is the nonce stored. On true the
// caller builds the request afresh, so that it is signed with the new nonce, and passes the count
// raised by one.
bool TurnClient::take_stale_nonce(TurnRelay& relay, const stun::Message& m, const TurnTransaction& t) {
  auto nonce = read_text(m, stun::attr::kNonce);
  if (!nonce) {
    ZLOG_WARN(kRelay, "refresh allocation: 438 but no nonce.");
    return false;
  }
  if (*nonce == relay.nonce) {
    ZLOG_WARN(kRelay, "refresh allocation: 438 with the nonce already used; not retried");
    return false;
  }
  if (t.stale_nonce_retries >= kMaxStaleNonceRetries) {
    ZLOG_WARN(kRelay, "refresh allocation: 438 again after two retries; not retried");
    return false;
  }
  relay.nonce = *nonce;
  ZLOG_DEBUG(kRelay, "refresh allocation: 438, got new nonce.");
  return true;
}

Result<void> TurnClient::handle_refresh(Instant now, const stun::Message& m, const TurnTransaction& t) {
  const auto& k = std::get<kind::Refresh>(t.kind);
  auto it = relays_.find(k.relayed);
  if (it == relays_.end()) return std::unexpected(make_error(ErrorKind::ConnClosed));
  TurnRelay& relay = it->second;
  if (m.message_class() == MessageClass::ErrorResponse) {
    // A release has to ask for 0 again, as relay.lifetime would renew the allocation instead of
    // ending it.
    if (error_code(m) == kStaleNonce && take_stale_nonce(relay, m, t))
      return send_refresh(now, relay, relay.releasing ? Duration::zero() : relay.lifetime,
                          static_cast<std::uint8_t>(t.stale_nonce_retries + 1));
    return std::unexpected(error_response_error(m));
  }
  auto lifetime = stun::get_lifetime(m);
  if (!lifetime) return std::unexpected(lifetime.error());
  // The lifetime the server granted, not the one asked for, is what later timer refreshes send.
  relay.lifetime = std::chrono::seconds(*lifetime);
  relay.refresh_at = now + relay.refresh_period();
  ZLOG_DEBUG(kRelay, fmt::format("updated lifetime: {} seconds", *lifetime));
  if (*lifetime == 0) {
    // Copied because erase destroys the relay that the reference names.
    const SocketAddr relayed = relay.relayed;
    relays_.erase(it);
    ZLOG_DEBUG(kRelay, fmt::format("allocation released; relay {} dropped", relayed.to_string()));
  }
  return {};
}

Result<void> TurnClient::handle_create_permission(Instant now, const stun::Message& m,
                                                  const TurnTransaction& t) {
  const auto& k = std::get<kind::CreatePermission>(t.kind);
  auto it = relays_.find(k.relayed);
  if (it == relays_.end()) return std::unexpected(make_error(ErrorKind::ConnClosed));
  TurnRelay& relay = it->second;
  if (m.message_class() == MessageClass::ErrorResponse) {
    if (error_code(m) == kStaleNonce && take_stale_nonce(relay, m, t)) {
      std::vector<SocketAddr> peers;
      // Asks again for what the first request covered: its single peer or, for a timer refresh,
      // the peers the relay holds now.
      if (k.peer) {
        peers.push_back(*k.peer);
      } else {
        for (const auto& [p, state] : relay.permissions) peers.push_back(p);
      }
      if (peers.empty()) return {};
      return as_void(send_create_permission(now, relay, peers, k.peer,
                                            static_cast<std::uint8_t>(t.stale_nonce_retries + 1)));
    }
    // Erasing the entry lets a later create_permission begin again from Idle. A failed timer
    // refresh gives no event and leaves the permissions as they were.
    if (k.peer) {
      events_.push_back(event::PermissionFailed{m.transaction_id(), error_response_error(m)});
      relay.permissions.erase(*k.peer);
    }
    return {};
  }
  if (k.peer) {
    // The entry may have been erased while the request was under way; then nothing is granted and
    // no event is given.
    if (auto p = relay.permissions.find(*k.peer); p != relay.permissions.end()) {
      p->second = PermissionState::Permitted;
      events_.push_back(event::PermissionGranted{m.transaction_id(), *k.peer});
    }
  }
  return {};
}

Result<void> TurnClient::handle_channel_bind(Instant now, const stun::Message& m, const TurnTransaction& t) {
  const auto& k = std::get<kind::ChannelBind>(t.kind);
  auto it = relays_.find(k.relayed);
  if (it == relays_.end()) return std::unexpected(make_error(ErrorKind::ConnClosed));
  TurnRelay& relay = it->second;
  ChannelBinding* b = bindings_.find_by_peer(k.peer);
  if (m.message_class() == MessageClass::SuccessResponse) {
    if (b) {
      b->refreshed_at = now;
      b->state = BindingState::Ready;
    }
    ZLOG_DEBUG(kRelay, fmt::format("channel binding successful: {}", k.peer.to_string()));
    return {};
  }
  // The state stays Requested or Refreshing during the retry, and attempted_at is moved so that
  // send_to does not soon start another bind beside it.
  if (b && error_code(m) == kStaleNonce && take_stale_nonce(relay, m, t)) {
    b->attempted_at = now;
    ZLOG_DEBUG(kRelay, fmt::format("bind(): stale nonce, binding channel {} again", b->number));
    return send_channel_bind(now, relay, *b, static_cast<std::uint8_t>(t.stale_nonce_retries + 1));
  }
  // Failed sends later data back to Send indications; send_to tries to bind again once 5 s have
  // passed since the last attempt.
  if (b) b->state = BindingState::Failed;
  ZLOG_WARN(kRelay, fmt::format("bind() failed: {}", error_response_error(m).display()));
  return {};
}

// ---- relay handle ----

Result<std::optional<TransactionId>> RelayHandle::create_permission(Instant now, const SocketAddr& peer) {
  auto it = client_->relays_.find(relayed_);
  if (it == client_->relays_.end()) return std::unexpected(make_error(ErrorKind::ConnClosed));
  TurnRelay& relay = it->second;
  // try_emplace leaves an existing entry alone. A peer already Permitted gives an empty optional,
  // with no request sent and no event to wait for; an Idle one is asked for again.
  auto [p, inserted] = relay.permissions.try_emplace(peer, PermissionState::Idle);
  if (p->second == PermissionState::Permitted) return std::optional<TransactionId>();
  auto id = client_->send_create_permission(now, relay, {peer}, peer);
  if (!id) return std::unexpected(id.error());
  return std::optional<TransactionId>(*id);
}

Result<void> RelayHandle::refresh(Instant now, Duration lifetime) {
  auto it = client_->relays_.find(relayed_);
  if (it == client_->relays_.end()) return std::unexpected(make_error(ErrorKind::ConnClosed));
  return client_->send_refresh(now, it->second, lifetime);
}

Result<void> RelayHandle::release(Instant now) {
  auto it = client_->relays_.find(relayed_);
  if (it == client_->relays_.end()) return std::unexpected(make_error(ErrorKind::ConnClosed));
  // Set before sending so that a stale-nonce retry still asks for 0. The relay itself stays in
  // relays_ until the server answers with lifetime 0.
  it->second.releasing = true;
  return client_->send_refresh(now, it->second, Duration::zero());
}

// Data does not wait for a bind: it goes as a Send indication while no channel is ready and as
// ChannelData once one is. If a needed bind cannot be started, the error returns before the data
// is queued.
Result<void> RelayHandle::send_to(Instant now, std::span<const std::uint8_t> data, const SocketAddr& peer) {
  auto it = client_->relays_.find(relayed_);
  if (it == client_->relays_.end()) return std::unexpected(make_error(ErrorKind::ConnClosed));
  TurnRelay& relay = it->second;
  // Narrower than the inbound test: the peer is looked up by its whole address, and only in this
  // relay's permissions.
  auto p = relay.permissions.find(peer);
  if (p == relay.permissions.end() || p->second != PermissionState::Permitted)
    return std::unexpected(make_error(ErrorKind::NoPermission));

  ChannelBinding* b = client_->bindings_.find_by_peer(peer);
  if (!b) b = &client_->bindings_.create(now, peer);
  // With an attempt at 10 s, 14 s is recent and 15 s is not. A now earlier than the attempt also
  // counts as recent.
  const bool recent = now < b->attempted_at || now - b->attempted_at < kBindingRetry;
  auto bind = [&]() -> Result<void> {
    b->attempted_at = now;
    return client_->send_channel_bind(now, relay, *b);
  };
  switch (b->state) {
    case BindingState::Idle:
      b->state = BindingState::Requested;
      if (auto r = bind(); !r) return r;
      return client_->send_indication(now, data, peer);
    case BindingState::Requested:
    case BindingState::Failed:
      if (!recent) {
        b->state = BindingState::Requested;
        if (auto r = bind(); !r) return r;
      }
      return client_->send_indication(now, data, peer);
    case BindingState::Ready:
      // For a channel confirmed at 0 s, a send at exactly 300 s changes nothing; a later one turns
      // it Refreshing and binds again. Data stays on the channel meanwhile, and a success response
      // brings back Ready.
      if (now - b->refreshed_at > kBindingLifetime) {
        b->state = BindingState::Refreshing;
        if (auto r = bind(); !r) return r;
      }
      return client_->send_channel_data(now, data, b->number);
    case BindingState::Refreshing:
      if (!recent)
        if (auto r = bind(); !r) return r;
      return client_->send_channel_data(now, data, b->number);
  }
  return {};
}

}  // namespace zelko::turn

/*
 * Builds server answers out of the client's own requests. A test drains the client with
 * sent_messages, hands a decoded request to challenge, success or allocate_success, wraps the
 * bytes with from and feeds them to handle_read. Each answer copies the request's transaction id,
 * so the client can match the two. Time comes from t0 and at_ms, not from a running clock. The
 * allocated helper plays the whole exchange once, for tests that start with a relay in hand.
 */
#pragma once
// A scripted TURN server for the client's unit tests: it reads what the client
// sends and writes the answers a server would give.
#include <gtest/gtest.h>

#include "turn/client.hpp"
#include "wire/stun_attributes.hpp"

namespace zelko::turn::testing {

namespace stun = wire::stun;
using Bytes = std::vector<std::uint8_t>;

inline Instant t0() { return Instant{} + std::chrono::hours(1); }
inline Instant at_ms(std::int64_t ms) { return t0() + std::chrono::milliseconds(ms); }
// The parse result is dereferenced unchecked, so the text must be a valid address with its port.
inline SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

inline const SocketAddr kLocal = addr("127.0.0.1:5000");
inline const SocketAddr kServer = addr("127.0.0.1:3478");
inline const SocketAddr kRelayed = addr("127.0.0.1:49152");
inline const SocketAddr kPeer = addr("127.0.0.1:6000");
inline constexpr const char* kRealm = "zelko.test";

inline TurnClientConfig config() {
  TurnClientConfig c;
  c.turn_server = "127.0.0.1:3478";
  c.username = "user";
  c.password = "secret";
  c.local_address = kLocal;
  return c;
}

inline StampedDatagram from(const SocketAddr& source, Bytes payload, Instant now) {
  StampedDatagram d;
  d.now = now;
  d.transport.local_addr = kLocal;
  d.transport.peer_addr = source;
  d.payload = std::move(payload);
  return d;
}

// Empties the outgoing queue, so a second call returns only what was queued since. A datagram that
// does not decode fails the test and is left out of the result.
inline std::vector<stun::Message> sent_messages(TurnClient& c) {
  std::vector<stun::Message> out;
  while (auto d = c.poll_outgoing()) {
    EXPECT_EQ(d->transport.peer_addr, kServer);
    auto m = stun::Message::decode(d->payload);
    EXPECT_TRUE(m) << "client sent a non-STUN datagram";
    if (m) out.push_back(*m);
  }
  return out;
}

// Keeps the raw datagrams and their send times, with no check of destination or format; use it
// where ChannelData may go out.
inline std::vector<StampedDatagram> sent(TurnClient& c) {
  std::vector<StampedDatagram> out;
  while (auto d = c.poll_outgoing()) out.push_back(std::move(*d));
  return out;
}

inline std::vector<TurnEvent> events(TurnClient& c) {
  std::vector<TurnEvent> out;
  while (auto e = c.poll_event()) out.push_back(std::move(*e));
  return out;
}

inline Bytes key_for(const char* user, const char* password) {
  return stun::long_term_key(user, kRealm, password);
}

inline Bytes challenge(const stun::Message& req, const char* nonce = "n1", std::uint16_t code = 401) {
  return *stun::MessageBuilder({req.method(), stun::MessageClass::ErrorResponse}, req.transaction_id())
              .add_error_code(code, code == 438 ? "Stale Nonce" : "Unauthorized")
              .add_realm(kRealm)
              .add_nonce(nonce)
              .add_fingerprint()
              .build();
}

// Integrity is keyed with the user and password of config() and the realm that challenge
// announces, so the three must stay in step. The fingerprint goes last because it covers
// everything before it.
inline Bytes allocate_success(const stun::Message& req, std::uint32_t lifetime = 600) {
  return *stun::MessageBuilder({stun::Method::Allocate, stun::MessageClass::SuccessResponse},
                               req.transaction_id())
              .add_xor_address(stun::attr::kXorRelayedAddress, kRelayed)
              .add_xor_address(stun::attr::kXorMappedAddress, kLocal)
              .add_lifetime(lifetime)
              .add_message_integrity(key_for("user", "secret"))
              .add_fingerprint()
              .build();
}

inline Bytes success(const stun::Message& req, std::optional<std::uint32_t> lifetime = std::nullopt) {
  stun::MessageBuilder b({req.method(), stun::MessageClass::SuccessResponse}, req.transaction_id());
  if (lifetime) b.add_lifetime(*lifetime);
  return *b.add_fingerprint().build();
}

// Runs the two Allocate steps; the client then holds the relay.
struct Allocated {
  TurnClient client;
  TransactionId id;
};

// The events of the set-up are thrown away, so a test sees just those it causes itself.
inline Allocated allocated(TurnClientConfig cfg = config(), std::uint32_t lifetime = 600) {
  auto c = TurnClient::create(cfg, wire::crypto::default_provider());
  EXPECT_TRUE(c);
  auto id = c->allocate(t0());
  EXPECT_TRUE(id);
  auto first = sent_messages(*c);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(c->handle_read(from(kServer, challenge(first.at(0)), t0())));
  auto second = sent_messages(*c);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_TRUE(c->handle_read(from(kServer, allocate_success(second.at(0), lifetime), t0())));
  events(*c);
  return {std::move(*c), *id};
}

// Null when the event holds another type; the pointer is into e and lives no longer than it.
template <class T>
const T* as(const TurnEvent& e) {
  return std::get_if<T>(&e);
}

}  // namespace zelko::turn::testing

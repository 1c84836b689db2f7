// Whatever a TURN server sends must leave the client usable: datagrams from the
// server, with the id of a pending request patched in so answers reach the
// response handlers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "turn/client.hpp"
#include "wire/stun_attributes.hpp"

namespace {

using namespace zelko;
namespace stun = wire::stun;

const wire::SocketAddr kLocal = *wire::SocketAddr::parse("127.0.0.1:5000");
const wire::SocketAddr kServer = *wire::SocketAddr::parse("127.0.0.1:3478");
const wire::SocketAddr kRelayed = *wire::SocketAddr::parse("127.0.0.1:49152");
const wire::SocketAddr kPeer = *wire::SocketAddr::parse("127.0.0.1:6000");

// The transport is seen from the client's side: the server is the peer and kLocal matches
// cfg.local_address, so the datagram reads as one received from the configured server.
wire::StampedDatagram from_server(std::vector<std::uint8_t> payload, wire::Instant now) {
  wire::StampedDatagram d;
  d.now = now;
  d.transport.local_addr = kLocal;
  d.transport.peer_addr = kServer;
  d.payload = std::move(payload);
  return d;
}

// Empties the client's output queue and keeps, in sending order, the ids of the datagrams that
// decode as STUN. Anything else is discarded, so each call returns only what was queued since the
// last one.
std::vector<stun::TransactionId> drain_ids(turn::TurnClient& c) {
  std::vector<stun::TransactionId> ids;
  while (auto d = c.poll_outgoing())
    if (auto m = stun::Message::decode(d->payload)) ids.push_back(m->transaction_id());
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A fixed start time rather than the real clock, so an input replays with the same timing.
  const auto t0 = wire::Instant{} + std::chrono::hours(1);
  turn::TurnClientConfig cfg;
  cfg.turn_server = "127.0.0.1:3478";
  cfg.username = "user";
  cfg.password = "secret";
  cfg.local_address = kLocal;
  auto c = turn::TurnClient::create(cfg, wire::crypto::default_provider());
  if (!c) __builtin_trap();

  // Allocate, then leave a permission, a refresh and a channel bind pending.
  std::vector<stun::TransactionId> pending;
  auto allocate = c->allocate(t0);
  auto first = drain_ids(*c);
  pending.push_back(first.at(0));
  const auto challenge =
      *stun::MessageBuilder({stun::Method::Allocate, stun::MessageClass::ErrorResponse}, first.at(0))
           .add_error_code(401, "Unauthorized")
           .add_realm("r")
           .add_nonce("n")
           .build();
  // The remainder by 5 picks the stage the input meets: 0 leaves the first Allocate unanswered, 1
  // delivers the 401 challenge first, and 2 to 4 complete the allocation. A first byte of 6 gives
  // 1, so the input follows the challenge.
  const bool fuzz_allocation = data[0] % 5 < 2;
  if (!fuzz_allocation || data[0] % 5 == 1) {
    (void)c->handle_read(from_server(challenge, t0));
    pending = drain_ids(*c);
  }
  if (!fuzz_allocation) {
    const auto ok =
        *stun::MessageBuilder({stun::Method::Allocate, stun::MessageClass::SuccessResponse}, *allocate)
             .add_xor_address(stun::attr::kXorRelayedAddress, kRelayed)
             .add_lifetime(600)
             .build();
    (void)c->handle_read(from_server(ok, t0));
    auto relay = c->relay(kRelayed);
    if (!relay) __builtin_trap();
    (void)relay->create_permission(t0, kPeer);
    // Drained before the next requests are queued, so the first id here is that of the permission
    // granted below.
    auto perm = drain_ids(*c);
    const auto granted =
        *stun::MessageBuilder({stun::Method::CreatePermission, stun::MessageClass::SuccessResponse},
                              perm.at(0))
             .build();
    (void)c->handle_read(from_server(granted, t0));
    (void)relay->send_to(t0, std::vector<std::uint8_t>{1, 2, 3}, kPeer);
    (void)relay->create_permission(t0, *wire::SocketAddr::parse("127.0.0.1:6001"));
    (void)relay->refresh(t0, std::chrono::seconds(600));
    pending = drain_ids(*c);
  }

  std::vector<std::uint8_t> bytes(data + 1, data + size);
  // A STUN header is 20 bytes with the transaction id in bytes 8 to 19; shorter inputs go in
  // unpatched. The first byte also picks the id: 7 with three pending takes index 1.
  if (bytes.size() >= 20 && !pending.empty()) {
    const auto& id = pending[data[0] % pending.size()];
    std::copy(id.bytes.begin(), id.bytes.end(), bytes.begin() + 8);
  }
  (void)c->handle_read(from_server(bytes, t0 + std::chrono::milliseconds(1)));
  while (c->poll_event()) {
  }
  // 700 seconds is past the 600-second lifetime granted above, so timers run on whatever state the
  // input left.
  c->handle_timeout(t0 + std::chrono::seconds(700));
  while (c->poll_outgoing()) {
  }
  return 0;
}

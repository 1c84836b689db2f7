#pragma once
// A sans-I/O TURN client (RFC 5766 over UDP, long-term credentials) for one local
// socket and one TURN server: allocations, refreshes, permissions, channel
// bindings, Send indications and ChannelData. Datagrams go in through
// handle_read, out through poll_outgoing; events through poll_event; the caller
// hands in every instant.
//
//   auto c = TurnClient::create(config, crypto::default_provider());
//   c->allocate(now);   then: handle_read / handle_timeout, drain poll_outgoing and
//                       poll_event, sleep until poll_timeout.
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "turn/binding.hpp"
#include "turn/event.hpp"
#include "turn/relay.hpp"
#include "turn/transaction.hpp"
#include "wire/crypto.hpp"
#include "wire/datagram.hpp"
#include "wire/stun_message.hpp"

namespace zelko::turn {

struct TurnClientConfig {
  std::string stun_server;  // "host:port"; empty: none
  std::string turn_server;  // "host:port"; empty: none
  std::string username;
  std::string password;
  std::string realm;
  std::string software;
  std::optional<Duration> refresh_interval;
  SocketAddr local_address;
  std::uint64_t rto_ms = 0;  // 0: 200 ms
  bool reliable = false;

  // Credentials redacted.
  std::string debug_text() const;
};

class TurnClient;

// A relay operation target: a client and one of its relayed addresses.
class RelayHandle {
 public:
  RelayHandle(TurnClient& client, SocketAddr relayed) : client_(&client), relayed_(relayed) {}

  // The new CreatePermission's id, or nothing when the peer is permitted already.
  Result<std::optional<TransactionId>> create_permission(Instant now, const SocketAddr& peer);
  Result<void> refresh(Instant now, Duration lifetime);
  // Marks the relay releasing and asks for lifetime 0.
  Result<void> release(Instant now);
  Result<void> send_to(Instant now, std::span<const std::uint8_t> data, const SocketAddr& peer);
  const SocketAddr& relayed_address() const { return relayed_; }

 private:
  TurnClient* client_;
  SocketAddr relayed_;
};

class TurnClient {
 public:
  static Result<TurnClient> create(TurnClientConfig config,
                                   std::shared_ptr<const wire::crypto::Provider> crypto);

  // Sends the first Allocate; returns the id the authenticated second one will carry.
  Result<TransactionId> allocate(Instant now);
  Result<void> handle_read(const StampedDatagram& datagram);
  std::optional<StampedDatagram> poll_outgoing();
  std::optional<TurnEvent> poll_event();
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);
  Result<void> set_credentials(std::string username, std::string password);
  Result<void> refresh_all(Instant now);
  // "Stream not existed" when no relay has that address.
  Result<RelayHandle> relay(const SocketAddr& relayed);

  bool has_relay(const SocketAddr& relayed) const { return relays_.contains(relayed); }
  std::size_t relay_count() const { return relays_.size(); }
  bool has_transaction(const TransactionId& id) const { return transactions_.contains(id); }
  const std::optional<SocketAddr>& turn_server() const { return turn_server_; }
  const std::optional<SocketAddr>& stun_server() const { return stun_server_; }
  const SocketAddr& local_address() const { return local_; }
  const std::string& realm() const { return realm_; }
  const TurnRelay* relay_state(const SocketAddr& relayed) const;
  const ChannelBinding* binding(const SocketAddr& peer) { return bindings_.find_by_peer(peer); }

 private:
  friend class RelayHandle;
  TurnClient() = default;

  Result<std::vector<std::uint8_t>> derive_key(std::string_view username, std::string_view password) const;
  Result<TransactionId> start(Instant now, Result<std::vector<std::uint8_t>> message,
                              TurnTransactionKind kind, std::uint8_t stale_retries = 0);
  wire::stun::MessageBuilder& add_credentials(wire::stun::MessageBuilder& b, const TurnRelay& relay) const;

  Result<void> handle_stun(const StampedDatagram& d, const wire::stun::Message& m);
  Result<void> handle_channel_data(const StampedDatagram& d, std::uint16_t number,
                                   std::span<const std::uint8_t> data);
  Result<void> handle_data_indication(const StampedDatagram& d, const wire::stun::Message& m);
  Result<void> handle_allocate(Instant now, const wire::stun::Message& m, const TurnTransaction& t);
  Result<void> handle_refresh(Instant now, const wire::stun::Message& m, const TurnTransaction& t);
  Result<void> handle_create_permission(Instant now, const wire::stun::Message& m, const TurnTransaction& t);
  Result<void> handle_channel_bind(Instant now, const wire::stun::Message& m, const TurnTransaction& t);
  // After a 438: true when the answer carried a new nonce and retries are left.
  bool take_stale_nonce(TurnRelay& relay, const wire::stun::Message& m, const TurnTransaction& t);

  Result<void> send_refresh(Instant now, TurnRelay& relay, Duration lifetime, std::uint8_t stale_retries = 0);
  Result<TransactionId> send_create_permission(Instant now, TurnRelay& relay,
                                               const std::vector<SocketAddr>& peers,
                                               std::optional<SocketAddr> single,
                                               std::uint8_t stale_retries = 0);
  Result<void> send_channel_bind(Instant now, TurnRelay& relay, const ChannelBinding& binding,
                                 std::uint8_t stale_retries = 0);
  Result<void> send_indication(Instant now, std::span<const std::uint8_t> data, const SocketAddr& peer);
  Result<void> send_channel_data(Instant now, std::span<const std::uint8_t> data, std::uint16_t number);
  void relay_timer(Instant now, TurnRelay& relay);
  Result<void> queue_to_server(Instant now, std::vector<std::uint8_t> payload);

  std::string username_;
  std::string password_;
  std::string realm_;
  std::string software_;
  TurnTransactionMap transactions_;
  std::deque<StampedDatagram> outgoing_;
  std::deque<TurnEvent> events_;
  std::optional<Duration> refresh_interval_;
  SocketAddr local_;
  std::optional<SocketAddr> stun_server_;
  std::optional<SocketAddr> turn_server_;
  std::shared_ptr<const wire::crypto::Provider> crypto_;
  BindingManager bindings_;
  std::unordered_map<SocketAddr, TurnRelay, SocketAddrHash> relays_;
  std::uint64_t rto_ms_ = 200;
  bool reliable_ = false;
};

}  // namespace zelko::turn

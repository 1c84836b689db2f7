#pragma once
// Open TURN requests by transaction id: retransmitted with doubling time-outs
// (capped at 1.6 s) over an unreliable transport, reported as timed out after the
// seventh expiry; a reliable transport gets one 39.5 s timer instead.
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "turn/event.hpp"
#include "turn/hashing.hpp"
#include "wire/datagram.hpp"

namespace zelko::turn {

using wire::Duration;
using wire::Instant;
using wire::StampedDatagram;

namespace kind {
struct Allocate {};
struct AllocateAuthenticated {
  std::string nonce;
};
struct CreatePermission {
  SocketAddr relayed;
  std::optional<SocketAddr> peer;  // absent for a refresh of every permission
};
struct Refresh {
  SocketAddr relayed;
};
struct ChannelBind {
  SocketAddr relayed;
  SocketAddr peer;
};
}  // namespace kind

using TurnTransactionKind = std::variant<kind::Allocate, kind::AllocateAuthenticated, kind::CreatePermission,
                                         kind::Refresh, kind::ChannelBind>;

struct TurnTransaction {
  TransactionId id;
  TurnTransactionKind kind;
  SocketAddr destination;
  SocketAddr local;
  std::vector<std::uint8_t> message;
  Instant deadline;
  std::uint64_t rto_ms = 0;
  std::uint16_t n_rtx = 0;
  bool reliable = false;
  // Stale-nonce retries already spent on the request this one repeats.
  std::uint8_t stale_nonce_retries = 0;
  std::deque<StampedDatagram> outgoing;
};

class TurnTransactionMap {
 public:
  static constexpr std::uint16_t kMaxExpiries = 7;
  static constexpr std::uint64_t kMaxRtoMs = 1600;

  // Opens a transaction for an encoded request; its first send goes to `first_sends`.
  TransactionId start(Instant now, std::vector<std::uint8_t> message, SocketAddr local,
                      SocketAddr destination, TurnTransactionKind kind, std::uint64_t rto_ms, bool reliable,
                      std::deque<StampedDatagram>& first_sends, std::uint8_t stale_nonce_retries = 0);
  void handle_timeout(Instant now);
  std::optional<StampedDatagram> poll_transmit();
  std::optional<Instant> earliest_deadline() const;
  std::optional<TurnTransaction> remove(const TransactionId& id);
  bool contains(const TransactionId& id) const { return table_.contains(id); }
  std::optional<TurnEvent> poll_event();
  std::size_t size() const { return table_.size(); }

 private:
  std::deque<StampedDatagram> outgoing_;
  std::deque<TurnEvent> events_;
  std::unordered_map<TransactionId, TurnTransaction, TransactionIdHash> table_;
};

}  // namespace zelko::turn

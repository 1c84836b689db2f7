/*
 * Plain value types, one for each kind of outcome, joined in the TurnEvent variant so that a
 * single queue can carry them in order. Outcomes of a request hold its transaction id, which lets
 * the caller match them to what it started; PeerData answers no request and so has none.
 */
#pragma once
// What a TURN client reports upward, drained with TurnClient::poll_event.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "wire/socket_addr.hpp"
#include "wire/transaction_id.hpp"

namespace zelko::turn {

using wire::SocketAddr;
using wire::stun::TransactionId;

namespace event {
// TurnTransactionMap::handle_timeout queues this after erasing the transaction, so the id no
// longer finds anything in that table.
struct TimedOut {
  TransactionId id;
};
struct MappedAddress {
  TransactionId id;
  SocketAddr address;
};
struct MappedAddressFailed {
  TransactionId id;
  Error error;
};
struct Allocated {
  TransactionId id;
  SocketAddr relayed;
};
struct AllocationFailed {
  TransactionId id;
  Error error;
};
struct PermissionGranted {
  TransactionId id;
  SocketAddr peer;
};
struct PermissionFailed {
  TransactionId id;
  Error error;
};
struct PeerData {
  SocketAddr from;
  std::vector<std::uint8_t> data;
  std::optional<std::uint16_t> channel{};  // absent for a Data indication
};
}  // namespace event

using TurnEvent =
    std::variant<event::TimedOut, event::MappedAddress, event::MappedAddressFailed, event::Allocated,
                 event::AllocationFailed, event::PermissionGranted, event::PermissionFailed, event::PeerData>;

}  // namespace zelko::turn

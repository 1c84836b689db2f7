#pragma once
// Hashes for the client's tables, keyed by a per-process random seed so that a
// peer cannot pick colliding keys.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/socket_addr.hpp"
#include "wire/transaction_id.hpp"

namespace zelko::turn {

std::size_t seeded_hash(std::span<const std::uint8_t> bytes);

struct SocketAddrHash {
  std::size_t operator()(const wire::SocketAddr& a) const;
};

struct TransactionIdHash {
  std::size_t operator()(const wire::stun::TransactionId& id) const { return seeded_hash(id.bytes); }
};

}  // namespace zelko::turn

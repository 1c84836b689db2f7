#pragma once
// The datagram record every sans-I/O part hands in and out.
#include <cstdint>
#include <optional>
#include <vector>

#include "wire/instant.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::wire {

enum class TransportProtocol : std::uint8_t { Udp = 0, Tcp = 1 };

struct TransportContext {
  SocketAddr local_addr;
  SocketAddr peer_addr;
  TransportProtocol transport_protocol = TransportProtocol::Udp;
  std::optional<std::uint8_t> ecn;
};

struct StampedDatagram {
  Instant now;
  TransportContext transport;
  std::vector<std::uint8_t> payload;
};

}  // namespace zelko::wire

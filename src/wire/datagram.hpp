#pragma once
// The datagram record every sans-I/O part hands in and out.
#include <cstdint>
#include <optional>
#include <span>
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

// A received datagram read where it lies (a receive buffer the next read
// reuses): whoever keeps its bytes copies them.
struct DatagramView {
  Instant now;
  const TransportContext& transport;
  std::span<const std::uint8_t> payload;

  DatagramView(Instant now, const TransportContext& transport, std::span<const std::uint8_t> payload)
      : now(now), transport(transport), payload(payload) {}
  // An owned datagram, read as it is.
  DatagramView(const StampedDatagram& d) : now(d.now), transport(d.transport), payload(d.payload) {}

  StampedDatagram owned() const { return {now, transport, {payload.begin(), payload.end()}}; }
};

}  // namespace zelko::wire

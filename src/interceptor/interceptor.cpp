/*
 * Supplies the shared helpers for interceptors: packets they create themselves, feedback lookup
 * and queue popping.
 */
#include "interceptor/interceptor.hpp"

namespace zelko::interceptor {

wire::TransportContext placeholder_transport() {
  const auto loopback = wire::IpAddr::v4({127, 0, 0, 1});
  wire::TransportContext t;
  t.local_addr = wire::SocketAddr{loopback, 0};
  t.peer_addr = wire::SocketAddr{loopback, 65535};
  t.transport_protocol = wire::TransportProtocol::Udp;
  t.ecn = 0;  // not ECN-capable
  return t;
}

InterceptorPacket made_packet(PacketMessage message, Instant now) {
  // The caller's time is stamped on, as no clock is read here.
  return InterceptorPacket{{}, std::move(message), now, placeholder_transport()};
}

// Both strings must match exactly: an entry of "nack" with "pli" is not found by asking for "nack"
// with "fir".
bool StreamDescription::has_feedback(std::string_view type, std::string_view parameter) const {
  for (const auto& f : rtcp_feedback)
    if (f.type == type && f.parameter == parameter) return true;
  return false;
}

std::optional<InterceptorPacket> pop_front(PacketQueue& q) { return q.pop_front(); }

}  // namespace zelko::interceptor

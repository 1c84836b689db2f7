/*
 * Splits one drain's datagrams, in order, into steps that cover each of them exactly once. The
 * cursor takes the head datagram, sets aside one that cannot start a run, and otherwise grows a
 * run from it until the route, the size or a limit ends it. Steps hold indexes into the input, so
 * the span must stay unchanged until they are carried out.
 */
#include "webrtc/peer_connection/driver/transmit_plan.hpp"

#include <algorithm>

namespace zelko::webrtc::peer_connection {

namespace {

// Checks the protocol of b alone, as plan_transmits has already routed a TCP head elsewhere.
bool same_route(const wire::StampedDatagram& a, const wire::StampedDatagram& b) {
  return b.transport.transport_protocol == wire::TransportProtocol::Udp &&
         a.transport.peer_addr == b.transport.peer_addr && a.transport.local_addr == b.transport.local_addr &&
         a.transport.ecn == b.transport.ecn;
}

}  // namespace

bool is_mdns_destination(const wire::SocketAddr& destination) {
  if (destination.port != 5353) return false;
  static const auto v4_group = *wire::IpAddr::parse("224.0.0.251");
  static const auto v6_group = *wire::IpAddr::parse("ff02::fb");
  return destination.ip == v4_group || destination.ip == v6_group;
}

void plan_transmits(std::span<const wire::StampedDatagram> datagrams, const LocalPathOf& path_of,
                    std::vector<TransmitStep>& steps) {
  steps.clear();
  std::size_t i = 0;
  while (i < datagrams.size()) {
    const auto& head = datagrams[i];
    if (head.transport.transport_protocol == wire::TransportProtocol::Tcp ||
        is_mdns_destination(head.transport.peer_addr)) {
      steps.push_back({TransmitStep::Kind::Routed, i, 1, 0});
      ++i;
      continue;
    }
    const LocalPath path = path_of(head.transport.local_addr);
    if (path.relayed || path.parked || !path.udp_socket) {
      steps.push_back({TransmitStep::Kind::Routed, i, 1, 0});
      ++i;
      continue;
    }
    if (head.payload.empty() || path.max_transmit_segments < 2) {
      steps.push_back({TransmitStep::Kind::Single, i, 1, 0});
      ++i;
      continue;
    }
    const std::size_t width = head.payload.size();
    const std::size_t limit = std::min(kMaxSegments, path.max_transmit_segments);
    std::size_t count = 1;
    std::size_t total = width;
    while (count < limit && i + count < datagrams.size()) {
      const auto& next = datagrams[i + count];
      const std::size_t len = next.payload.size();
      if (!same_route(head, next) || len == 0 || len > width) break;
      // With a width of 1200, 54 datagrams make 64800 bytes and a 55th would pass 65535, so bytes
      // end this run before 64 datagrams do.
      if (total + len > kMaxSegmentedBytes) break;
      total += len;
      ++count;
      if (len < width) break;  // a shorter datagram can only end a run
    }
    // A socket that takes only 8 segments could never reach 16, so for it a full run of 8 is
    // enough.
    const std::size_t threshold = std::min(kMinSegmentedRun, path.max_transmit_segments);
    if (count >= threshold) {
      steps.push_back({TransmitStep::Kind::Segmented, i, count, width});
    } else {
      steps.push_back({TransmitStep::Kind::OneByOne, i, count, 0});
    }
    i += count;
  }
}

}  // namespace zelko::webrtc::peer_connection

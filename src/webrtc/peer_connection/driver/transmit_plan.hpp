#pragma once
// How the stack's datagrams of one drain leave the Driver: alone on the general
// path, alone through their UDP socket, or in runs of equal-sized datagrams to
// one destination; a long run goes out in one segmentation-offload send.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "wire/datagram.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::webrtc::peer_connection {

// The most datagrams and bytes one segmented send carries, and the shortest
// run worth segmenting.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65'535;
inline constexpr std::size_t kMinSegmentedRun = 16;

// What the plan needs to know of a datagram's local address.
struct LocalPath {
  bool udp_socket = false;  // a UDP socket is bound there
  bool relayed = false;     // one of the TURN relayer's relayed addresses
  bool parked = false;
  std::size_t max_transmit_segments = 1;
};

struct TransmitStep {
  enum class Kind {
    Routed,     // one datagram through the general path (TCP, mDNS, relay, parked, no socket)
    Single,     // one datagram straight on its socket
    Segmented,  // a run in one segmentation-offload send of segment_size
    OneByOne,   // a run too short to segment: one send each
  };
  Kind kind = Kind::Routed;
  std::size_t first = 0;
  std::size_t count = 1;
  std::size_t segment_size = 0;
  bool operator==(const TransmitStep&) const = default;
};

// Only the multicast DNS groups count as mDNS; a peer that happens to use port
// 5353 is an ordinary destination.
bool is_mdns_destination(const wire::SocketAddr& destination);

using LocalPathOf = std::function<LocalPath(const wire::SocketAddr& local)>;

// Into steps (emptied first), whose room the Driver keeps from drain to drain.
void plan_transmits(std::span<const wire::StampedDatagram> datagrams, const LocalPathOf& path_of,
                    std::vector<TransmitStep>& steps);

}  // namespace zelko::webrtc::peer_connection

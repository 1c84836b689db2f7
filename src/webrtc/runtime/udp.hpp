#pragma once
// Batched UDP on Linux: recvmmsg with receive offload (UDP_GRO) and
// per-datagram metadata, sendmsg with segmentation offload (UDP_SEGMENT).
// One attempt per call on a non-blocking descriptor; "would block" comes back
// as an error with EAGAIN so the caller's readiness loop waits again.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::webrtc::runtime {

using wire::IpAddr;
using wire::SocketAddr;

// One received datagram group.
struct UdpRecvMeta {
  SocketAddr addr = fresh_addr();  // the sender
  std::size_t len = 0;             // bytes placed in the buffer
  std::size_t stride = 0;          // size of each coalesced datagram; never 0 after a receive
  std::optional<std::uint8_t> ecn;
  std::optional<IpAddr> dst_ip;
  std::optional<std::uint32_t> interface_index;
  std::optional<std::chrono::nanoseconds> timestamp;

  // The IPv6 unspecified address, port 0: what a fresh record holds.
  static SocketAddr fresh_addr();
  // How many datagrams the buffer holds: len / stride rounded up.
  std::size_t datagram_count() const { return stride == 0 ? 0 : (len + stride - 1) / stride; }
};
using UdpReceiveMeta = UdpRecvMeta;

// One outgoing batch: one datagram, or a run of `segment_size` datagrams
// (the last may be shorter) sent through segmentation offload.
struct UdpTransmit {
  SocketAddr destination;
  std::optional<std::uint8_t> ecn;
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
  std::optional<IpAddr> src_ip;
};

// The per-socket offload state: what the system accepted when the socket was
// set up. Shared by the socket's users; segmentation can be turned off later.
class UdpOffload {
 public:
  // Sets don't-fragment, packet information and ECN reception, turns on
  // receive offload where offered and probes segmentation offload.
  static Result<UdpOffload> configure(int fd);

  std::size_t max_gso_segments() const { return max_gso_segments_.load(std::memory_order_relaxed); }
  static constexpr std::size_t kGroSegments = 64;
  bool is_ipv6() const { return ipv6_; }
  // After a segmented send the system refused: every later run goes one datagram at a time.
  void disable_segmentation() { max_gso_segments_.store(1, std::memory_order_relaxed); }

  UdpOffload(const UdpOffload& o) : max_gso_segments_(o.max_gso_segments()), ipv6_(o.ipv6_) {}
  UdpOffload& operator=(const UdpOffload&) = delete;

 private:
  UdpOffload(std::size_t gso, bool ipv6) : max_gso_segments_(gso), ipv6_(ipv6) {}
  std::atomic<std::size_t> max_gso_segments_;
  bool ipv6_;
};

// True for EAGAIN / EWOULDBLOCK.
bool is_would_block(const Error& e);
// True for the errors after which a segmented send should be retried unsegmented.
bool is_segmentation_refused(const Error& e);

// The most groups one batched receive fills.
inline constexpr std::size_t kMaxRecvBatch = 64;

// One batched receive. Returns the number of filled entries; an entry whose
// stride came back 0 gets stride = len (1 when len is 0). 0 groups count as
// would-block.
Result<std::size_t> udp_recv_batch(const UdpOffload& state, int fd,
                                   std::span<const std::span<std::uint8_t>> bufs,
                                   std::span<UdpRecvMeta> meta);
// The same, with "would block" (0 groups included) as nothing instead of an error.
std::optional<Result<std::size_t>> udp_try_recv_batch(const UdpOffload& state, int fd,
                                                      std::span<const std::span<std::uint8_t>> bufs,
                                                      std::span<UdpRecvMeta> meta);

// One send of the whole transmit; returns contents.size() on success.
Result<std::size_t> udp_send_batch(const UdpOffload& state, int fd, const UdpTransmit& transmit);

}  // namespace zelko::webrtc::runtime

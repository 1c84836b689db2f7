/*
 * Receives and sends UDP datagrams in batches and carries their metadata in control messages.
 * UdpOffload::configure must run first on a socket: it enables the options that make the kernel
 * supply this metadata and records the address family that udp_send_batch later needs. Both public
 * receive functions share recv_batch_raw and differ only in how they report its negative errno
 * values. A send builds one message header, adds control messages one after another and makes a
 * single sendmsg call, repeated only when a signal interrupts it.
 */
#include "webrtc/runtime/udp.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "webrtc/runtime/sys_addr.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zelko::webrtc::runtime {

namespace {

constexpr std::size_t kMaxBatch = kMaxRecvBatch;
// Room for PKTINFO, TOS/TCLASS and GRO on either family.
constexpr std::size_t kCmsgSpace = 128;

// On failure errno still holds the getsockname error, which configure reads straight after the -1.
int socket_family(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return -1;
  return s.ss_family;
}

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Fields whose control message is absent keep their value, so the caller resets meta first.
// Payloads are copied out with memcpy because CMSG_DATA need not be aligned for the type.
void read_cmsgs(msghdr& hdr, UdpRecvMeta& meta) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      meta.dst_ip = ip_from_in(info.ipi_addr);
      meta.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      meta.dst_ip = ip_from_in6(info.ipi6_addr);
      meta.interface_index = info.ipi6_ifindex;
    } else if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS)) {
      // Linux delivers the IPv4 TOS as one byte but the IPv6 traffic class as an int, hence the
      // different copy sizes. ECN is the low two bits: 0xBA gives 2.
      std::uint8_t tos;
      std::memcpy(&tos, CMSG_DATA(c), 1);
      meta.ecn = tos & 0x03;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int tclass;
      std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
      meta.ecn = static_cast<std::uint8_t>(tclass & 0x03);
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      // With a segment of 1200 and 3000 bytes received, the buffer holds datagrams of 1200, 1200
      // and 600 bytes.
      meta.stride = static_cast<std::size_t>(segment);
    }
  }
}

// Appends one control message; c and used carry the position between calls and must start as null
// and 0. While messages are added, the buffer must be zero-filled and msg_controllen must be its
// full capacity, because CMSG_NXTHDR relies on both. The sum of CMSG_SPACE sizes, padding
// included, must stay within kCmsgSpace.
template <class T>
void put_cmsg(msghdr& hdr, cmsghdr*& c, std::size_t& used, int level, int type, const T& value) {
  c = used == 0 ? CMSG_FIRSTHDR(&hdr) : CMSG_NXTHDR(&hdr, c);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(c), &value, sizeof(T));
  used += CMSG_SPACE(sizeof(T));
}

}  // namespace

SocketAddr UdpRecvMeta::fresh_addr() { return SocketAddr{IpAddr::v6({}), 0}; }

bool is_would_block(const Error& e) {
  return e.os_code() && (*e.os_code() == EAGAIN || *e.os_code() == EWOULDBLOCK);
}

bool is_segmentation_refused(const Error& e) {
  return e.os_code() && (*e.os_code() == EIO || *e.os_code() == EINVAL || *e.os_code() == ENOPROTOOPT);
}

Result<UdpOffload> UdpOffload::configure(int fd) {
  int family = socket_family(fd);
  if (family < 0) return std::unexpected(Error::from_os(errno));
  bool v6 = family == AF_INET6;
  // Packet information is what the Driver relies on; the rest is best effort.
  if (v6) {
    // Without the destination address and interface index the socket is of no use to the caller,
    // so this failure is returned at once, while errno is still intact.
    if (!set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) return std::unexpected(Error::from_os(errno));
    set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    // Probe mode sets don't-fragment but ignores the kernel's cached path MTU, so datagrams above
    // that estimate can still be sent to test the path.
    set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
    int v6only = 0;
    socklen_t len = sizeof v6only;
    // A dual-stack IPv6 socket also carries IPv4 traffic, which is governed by the IPPROTO_IP
    // options. If the query fails, the socket is treated like an IPv6-only one.
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0 && !v6only) {
      set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
      set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
      set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    }
  } else {
    if (!set_int(fd, IPPROTO_IP, IP_PKTINFO, 1)) return std::unexpected(Error::from_os(errno));
    set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
    set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
  }
  set_int(fd, SOL_UDP, UDP_GRO, 1);
  // A socket-wide segment size of 0 changes nothing but tells whether the kernel has GSO.
  bool gso = set_int(fd, SOL_UDP, UDP_SEGMENT, 0);
  // A limit of 1 means no segmentation, the same value disable_segmentation stores later.
  return UdpOffload(gso ? 512 : 1, v6);
}

namespace {

// One recvmmsg: the number of filled entries, or -errno (-EAGAIN when none).
long recv_batch_raw(int fd, std::span<const std::span<std::uint8_t>> bufs, std::span<UdpRecvMeta> meta) {
  // The shortest of the three limits wins: 10 buffers with 4 records read at most 4 groups, and
  // 100 of each read 64. With either span empty no system call is made.
  std::size_t n = std::min({bufs.size(), meta.size(), kMaxBatch});
  if (n == 0) return 0;
  // Only the first n entries are set up: the Driver mostly reads one group per
  // call, and clearing all 64 headers, names and control blocks cost more than the read.
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  std::array<sockaddr_storage, kMaxBatch> names;
  // The kernel writes cmsghdr structures into these rows, so the storage needs their alignment;
  // the row size of 128 keeps later rows aligned too.
  alignas(cmsghdr) std::array<std::array<char, kCmsgSpace>, kMaxBatch> controls;
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i].iov_base = bufs[i].data();
    iovs[i].iov_len = std::min<std::size_t>(bufs[i].size(), 0xFFFFFFFFu);
    msgs[i] = mmsghdr{};
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &names[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = controls[i].data();
    h.msg_controllen = kCmsgSpace;
  }
  int got;
  // MSG_DONTWAIT keeps the call from blocking even on a blocking descriptor. A signal that arrives
  // before anything was read only repeats it.
  do {
    got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -errno;
  if (got == 0) return -EAGAIN;
  for (int i = 0; i < got; ++i) {
    UdpRecvMeta& m = meta[i];
    // Records are reused between calls, so old ECN, destination or stride values must go before
    // the control messages are read. Records from got onward are left untouched.
    m = UdpRecvMeta{};
    m.addr = from_sys(reinterpret_cast<const sockaddr*>(&names[i]));
    m.len = msgs[i].msg_len;
    read_cmsgs(msgs[i].msg_hdr, m);
    // No offload message means a single datagram: 500 bytes get stride 500, and datagram_count
    // gives 1. The 1 for an empty datagram keeps the stride usable as a divisor.
    if (m.stride == 0) m.stride = m.len == 0 ? 1 : m.len;
  }
  return got;
}

}  // namespace

Result<std::size_t> udp_recv_batch(const UdpOffload&, int fd, std::span<const std::span<std::uint8_t>> bufs,
                                   std::span<UdpRecvMeta> meta) {
  const long got = recv_batch_raw(fd, bufs, meta);
  if (got < 0) return std::unexpected(Error::from_os(static_cast<int>(-got)));
  return static_cast<std::size_t>(got);
}

// There are three outcomes: nullopt when the socket is drained, a contained error for a real
// failure, and a contained count otherwise.
std::optional<Result<std::size_t>> udp_try_recv_batch(const UdpOffload&, int fd,
                                                      std::span<const std::span<std::uint8_t>> bufs,
                                                      std::span<UdpRecvMeta> meta) {
  const long got = recv_batch_raw(fd, bufs, meta);
  // Finding nothing is the common case of a drained socket: no error text is made for it.
  if (got == -EAGAIN || got == -EWOULDBLOCK) return std::nullopt;
  if (got < 0) return Result<std::size_t>(std::unexpected(Error::from_os(static_cast<int>(-got))));
  return Result<std::size_t>(static_cast<std::size_t>(got));
}

Result<std::size_t> udp_send_batch(const UdpOffload& state, int fd, const UdpTransmit& t) {
  // An IPv6 socket takes only IPv6 destinations, so IPv4 ones are mapped first.
  SysAddr dest = state.is_ipv6() ? to_sys_mapped(t.destination) : to_sys(t.destination);
  // The cast only satisfies iovec's non-const pointer; sendmsg reads the buffer and does not write
  // to it.
  iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
  msghdr hdr{};
  hdr.msg_name = dest.get();
  hdr.msg_namelen = dest.len;
  hdr.msg_iov = &iov;
  hdr.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, kCmsgSpace> control{};
  hdr.msg_control = control.data();
  hdr.msg_controllen = control.size();
  cmsghdr* c = nullptr;
  std::size_t used = 0;
  // This tests the converted address, so an IPv4 destination on an IPv6 socket counts as IPv6
  // here.
  bool v4_path = dest.family() == AF_INET;
  if (t.ecn) {
    int tos = *t.ecn & 0x03;
    if (v4_path) {
      put_cmsg(hdr, c, used, IPPROTO_IP, IP_TOS, tos);
    } else {
      put_cmsg(hdr, c, used, IPPROTO_IPV6, IPV6_TCLASS, tos);
    }
  }
  if (t.src_ip) {
    if (t.src_ip->is_v4() && v4_path) {
      in_pktinfo info{};
      // On sending, ipi_spec_dst selects the local source address. The interface index stays 0,
      // which leaves the interface to routing.
      std::memcpy(&info.ipi_spec_dst, t.src_ip->bytes().data(), 4);
      put_cmsg(hdr, c, used, IPPROTO_IP, IP_PKTINFO, info);
    } else if (!t.src_ip->is_v4()) {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, t.src_ip->bytes().data(), 16);
      put_cmsg(hdr, c, used, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  // Contents that fit one segment go out as a plain datagram. For example, 3000 bytes with a
  // segment of 1200 need the option, while 1200 bytes do not.
  if (t.segment_size && *t.segment_size > 0 && t.contents.size() > *t.segment_size) {
    // The kernel takes this option as a 16-bit value, so segment_size must not exceed 65535.
    auto segment = static_cast<std::uint16_t>(*t.segment_size);
    put_cmsg(hdr, c, used, SOL_UDP, UDP_SEGMENT, segment);
  }
  // The length shrinks from capacity to the bytes written; otherwise the kernel would parse the
  // zeroed tail as malformed control messages.
  hdr.msg_controllen = used;
  if (used == 0) hdr.msg_control = nullptr;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &hdr, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(Error::from_os(errno));
  // A datagram send takes the whole message or fails, so success means all bytes were accepted.
  return t.contents.size();
}

}  // namespace zelko::webrtc::runtime

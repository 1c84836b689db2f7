/*
 * Translates between wire addresses and the kernel's sockaddr structures. Ports and the IPv6 flow
 * field change between host and network byte order here, while address bytes are copied as they
 * stand and the scope id is left alone. The two descriptor queries let the kernel fill a SysAddr
 * and hand it to from_sys.
 */
#include "webrtc/runtime/sys_addr.hpp"

#include <cerrno>
#include <cstring>

namespace zelko::webrtc::runtime {

SysAddr to_sys(const wire::SocketAddr& a) {
  SysAddr s;
  if (a.ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    std::memcpy(&in->sin_addr, a.ip.bytes().data(), 4);
    s.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    in6->sin6_flowinfo = htonl(a.flowinfo);
    in6->sin6_scope_id = a.scope_id;
    std::memcpy(&in6->sin6_addr, a.ip.bytes().data(), 16);
    s.len = sizeof(sockaddr_in6);
  }
  return s;
}

SysAddr to_sys_mapped(const wire::SocketAddr& a) {
  if (!a.ip.is_v4()) return to_sys(a);
  std::array<std::uint8_t, 16> b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(b.data() + 12, a.ip.bytes().data(), 4);
  return to_sys(wire::SocketAddr{wire::IpAddr::v6(b), a.port});
}

wire::IpAddr ip_from_in(const in_addr& a) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &a, 4);
  return wire::IpAddr::v4(b);
}

wire::IpAddr ip_from_in6(const in6_addr& a) {
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &a, 16);
  return wire::IpAddr::v6(b);
}

// The memory behind sa must be as large as its family's structure. A family other than the two
// handled gives a default address, not an error.
wire::SocketAddr from_sys(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {ip_from_in(in->sin_addr), ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return {ip_from_in6(in6->sin6_addr), ntohs(in6->sin6_port), ntohl(in6->sin6_flowinfo),
            in6->sin6_scope_id};
  }
  return {};
}

Result<wire::SocketAddr> local_address_of(int fd) {
  SysAddr s;
  // The kernel reads len as the buffer's capacity and then overwrites it with the address size, so
  // it must be set before the call.
  s.len = sizeof s.storage;
  if (::getsockname(fd, s.get(), &s.len) != 0) return std::unexpected(Error::from_os(errno));
  return from_sys(s.get());
}

Result<wire::SocketAddr> peer_address_of(int fd) {
  SysAddr s;
  s.len = sizeof s.storage;
  if (::getpeername(fd, s.get(), &s.len) != 0) return std::unexpected(Error::from_os(errno));
  return from_sys(s.get());
}

}  // namespace zelko::webrtc::runtime

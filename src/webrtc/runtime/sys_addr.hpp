#pragma once
// Conversions between wire::SocketAddr and the system's socket addresses.
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/error.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::webrtc::runtime {

struct SysAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

SysAddr to_sys(const wire::SocketAddr& a);
// An IPv4 address as IPv4-mapped IPv6, for sending from an IPv6 socket.
SysAddr to_sys_mapped(const wire::SocketAddr& a);
wire::SocketAddr from_sys(const sockaddr* sa);
wire::IpAddr ip_from_in(const in_addr& a);
wire::IpAddr ip_from_in6(const in6_addr& a);

Result<wire::SocketAddr> local_address_of(int fd);
Result<wire::SocketAddr> peer_address_of(int fd);

}  // namespace zelko::webrtc::runtime

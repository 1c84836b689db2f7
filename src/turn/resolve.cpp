/*
 * Splits the text into host and port, asks getaddrinfo for addresses and returns the first one of
 * the wanted family. The lookup blocks the calling thread.
 */
#include "turn/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace zelko::turn {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

Result<wire::SocketAddr> resolve_server(std::string_view text, wire::IpFamily family) {
  // The last colon is the separator, so "[::1]:3478" splits into "[::1]" and "3478"; the brackets
  // come off below because getaddrinfo takes the bare address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return fail("failed to parse address");
  std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  // Both families are requested and filtered in the loop, so a host that has only the other family
  // ends in the final failure, not in a resolver error.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    // EAI_SYSTEM means the real cause is in errno.
    return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    if (family == wire::IpFamily::V4 && a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::array<std::uint8_t, 4> b;
      // The address is already in network byte order and is copied as it stands; only the port
      // needs converting.
      std::memcpy(b.data(), &in->sin_addr, 4);
      return wire::SocketAddr{wire::IpAddr::v4(b), ntohs(in->sin_port)};
    }
    if (family == wire::IpFamily::V6 && a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      return wire::SocketAddr{wire::IpAddr::v6(b), ntohs(in6->sin6_port), 0, in6->sin6_scope_id};
    }
  }
  return fail("failed to parse address");
}

}  // namespace zelko::turn

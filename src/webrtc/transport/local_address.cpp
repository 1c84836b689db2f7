/*
 * Chooses local addresses to bind and classifies addresses by numeric range.
 * expand_local_addresses filters the lister's interfaces by family and usability, asks the probe
 * for a route, and appends what remains to the caller's vector. The classification functions work
 * on raw address bytes, and can_reach combines the public and special tests into one rule. The
 * IPv4 range helpers do not check the family, so their callers must do so first.
 */
#include "webrtc/transport/local_address.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/log.hpp"
#include "webrtc/runtime/fd.hpp"
#include "webrtc/runtime/sys_addr.hpp"

namespace zelko::webrtc::transport {

namespace {

constexpr std::string_view kExpandTarget = "webrtc::peer_connection::driver";

// The route probe's destinations: a public resolver, port 53. Nothing is ever sent there.
const SocketAddr kProbeV4{IpAddr::v4({8, 8, 8, 8}), 53};
const SocketAddr kProbeV6{
    IpAddr::v6({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}), 53};

bool in_v4(const IpAddr& ip, std::uint8_t a, std::uint8_t b, int prefix) {
  std::uint32_t value = (std::uint32_t{ip.bytes()[0]} << 24) | (std::uint32_t{ip.bytes()[1]} << 16) |
                        (std::uint32_t{ip.bytes()[2]} << 8) | ip.bytes()[3];
  std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == (net & mask);
}

bool in_v4_24(const IpAddr& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return ip.bytes()[0] == a && ip.bytes()[1] == b && ip.bytes()[2] == c;
}

// Reads the i-th 16-bit group of an IPv6 address in network order, with i from 0 to 7; bytes fe 80
// give 0xfe80.
std::uint16_t group(const IpAddr& ip, int i) {
  return static_cast<std::uint16_t>((ip.bytes()[2 * i] << 8) | ip.bytes()[2 * i + 1]);
}

bool is_v6_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return false;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes()[i] != 0) return false;
  return ip.bytes()[15] == 1;
}

bool is_link_local(const IpAddr& ip) {
  if (ip.is_v4()) return in_v4(ip, 169, 254, 16);
  // The mask keeps the top ten bits, so first groups from fe80 to febf match.
  return (group(ip, 0) & 0xffc0) == 0xfe80;
}

// Loopback, link-local and unspecified addresses never expand a bind address.
bool usable_interface_address(const IpAddr& ip) {
  if (is_unspecified_address(ip) || is_link_local(ip)) return false;
  if (ip.is_v4()) return ip.bytes()[0] != 127;
  return !is_v6_loopback(ip);
}

// Only the address and port decide what is a duplicate; the entry already present keeps its own
// expanded flag.
void push_unique(std::vector<BindAddress>& out, const SocketAddr& addr, bool expanded) {
  if (std::none_of(out.begin(), out.end(), [&](const BindAddress& b) { return b.addr == addr; }))
    out.push_back(BindAddress{addr, expanded});
}

}  // namespace

bool is_unspecified_address(const IpAddr& ip) {
  std::size_t n = ip.is_v4() ? 4 : 16;
  return std::all_of(ip.bytes().begin(), ip.bytes().begin() + n, [](std::uint8_t b) { return b == 0; });
}

bool is_unicast_address(const IpAddr& ip) {
  if (is_unspecified_address(ip)) return false;
  const auto& b = ip.bytes();
  if (!ip.is_v4()) return b[0] != 0xff;
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  // A high nibble of 0xe covers first bytes 224 to 239, the multicast range.
  return !broadcast && (b[0] & 0xf0) != 0xe0;
}

bool is_candidate_address(const SocketAddr& addr) { return addr.port != 0 && is_unicast_address(addr.ip); }

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(Error::from_os(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, and its family must not be read then.
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    out.push_back(InterfaceAddress{i->ifa_name ? i->ifa_name : "", runtime::from_sys(i->ifa_addr).ip});
  }
  ::freeifaddrs(list);
  return out;
}

// Connecting a datagram socket makes the kernel look up a route for the bound source address, so
// the result reflects the local routing table and not whether the destination answers. A failed
// socket or bind call also counts as no route.
bool has_route_from(const IpAddr& ip) {
  int family = ip.is_v4() ? AF_INET : AF_INET6;
  runtime::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  auto local = runtime::to_sys(SocketAddr{ip, 0});
  if (::bind(fd.get(), local.get(), local.len) != 0) return false;
  auto probe = runtime::to_sys(ip.is_v4() ? kProbeV4 : kProbeV6);
  return ::connect(fd.get(), probe.get(), probe.len) == 0;
}

void expand_local_addresses(const SocketAddr& unspecified, std::vector<BindAddress>& out,
                            InterfaceLister lister, RouteProbe probe) {
  auto interfaces = lister();
  if (!interfaces) {
    ZLOG_WARN(kExpandTarget, fmt::format("Failed to enumerate local interfaces for {}: {}",
                                         unspecified.to_string(), interfaces.error().display()));
    // Without an interface list, the configured address is still bound as it is, so a failed
    // lookup does not leave the caller without an address.
    push_unique(out, unspecified, false);
    return;
  }
  bool usable = false;
  for (const auto& entry : *interfaces) {
    if (entry.ip.family() != unspecified.ip.family() || !usable_interface_address(entry.ip)) continue;
    if (!probe(entry.ip)) {
      ZLOG_DEBUG(kExpandTarget,
                 fmt::format("Skipping local address {}: no route from it", entry.ip.to_string()));
      continue;
    }
    // This is set even if push_unique then finds a duplicate: an address already in the list still
    // counts as usable and prevents the fallback below.
    usable = true;
    push_unique(out, SocketAddr{entry.ip, unspecified.port}, true);
  }
  if (!usable) {
    ZLOG_DEBUG(kExpandTarget,
               fmt::format("No usable local interface to expand {} into; binding it as configured",
                           unspecified.to_string()));
    out.push_back(BindAddress{unspecified, false});
  }
}

// The closing parenthesis is part of each pattern, so code 101 does not match a longer number such
// as 1013.
bool is_unreachable_error(std::string_view text) {
  for (std::string_view code : {"(os error 10051)", "(os error 10065)", "(os error 101)", "(os error 113)"})
    if (text.find(code) != std::string_view::npos) return true;
  return false;
}

bool is_transient_receive_error(const Error& e) {
  // An error without a system code becomes 0, matches none of the codes and is therefore not
  // transient.
  const auto code = e.os_code().value_or(0);
  return code == ECONNREFUSED || code == ECONNRESET || code == EAGAIN || code == EWOULDBLOCK ||
         code == ETIMEDOUT || code == EINTR;
}

bool is_special_address(const IpAddr& ip) {
  if (!ip.is_v4())
    return is_unspecified_address(ip) || group(ip, 0) >= 0xff00 || (group(ip, 0) & 0xffc0) == 0xfe80;
  const auto& b = ip.bytes();
  if (is_unspecified_address(ip) || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255)) return true;
  return in_v4(ip, 100, 64, 10) || in_v4(ip, 169, 254, 16) || in_v4_24(ip, 192, 0, 2) ||
         in_v4_24(ip, 198, 51, 100) || in_v4_24(ip, 203, 0, 113) || in_v4(ip, 224, 0, 4);
}

bool is_public_address(const IpAddr& ip) {
  if (!ip.is_v4()) {
    std::uint16_t g0 = group(ip, 0), g1 = group(ip, 1);
    // Only 2000::/3 can be public, that is, first groups from 0x2000 to 0x3fff. The next tests
    // take out 6to4, Teredo and the documentation prefix.
    if ((g0 & 0xe000) != 0x2000) return false;
    if (g0 == 0x2002) return false;
    if (g0 == 0x2001 && (g1 == 0 || g1 == 0x0db8)) return false;
    return true;
  }
  if (in_v4(ip, 10, 0, 8) || in_v4(ip, 127, 0, 8) || in_v4(ip, 172, 16, 12) || in_v4(ip, 192, 168, 16))
    return false;
  return !is_special_address(ip);
}

bool can_reach(const IpAddr& local, const IpAddr& remote) {
  if (is_public_address(local)) return is_public_address(remote);
  return !is_special_address(remote);
}

}  // namespace zelko::webrtc::transport

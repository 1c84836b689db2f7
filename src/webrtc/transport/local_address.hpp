#pragma once
// Address-level helpers of the Driver's bind step: unspecified bind addresses
// expanded into the machine's usable interface addresses, the route probe,
// unreachable-network send errors, and the address-scope rules of the relayer.
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::webrtc::transport {

using wire::IpAddr;
using wire::SocketAddr;

struct BindAddress {
  SocketAddr addr;
  bool expanded = false;  // produced from an interface, not configured
};

// One unicast address of the machine.
struct InterfaceAddress {
  std::string name;
  IpAddr ip;
};
using InterfaceLister = Result<std::vector<InterfaceAddress>> (*)();
using RouteProbe = bool (*)(const IpAddr&);

// The machine's unicast interface addresses (getifaddrs).
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// Bind (ip, 0) and connect, without sending, to a public resolver on port 53.
bool has_route_from(const IpAddr& ip);

// Appends every usable interface address of `unspecified`'s family with its
// port (expanded), or the configured address itself when none is usable.
// The lister and probe are parameters so tests can give a machine of their own.
void expand_local_addresses(const SocketAddr& unspecified, std::vector<BindAddress>& out,
                            InterfaceLister lister = &list_interface_addresses,
                            RouteProbe probe = &has_route_from);

// Network or host unreachable, in Windows or Linux numbering: the display text
// holds "(os error 10051)", "(os error 10065)", "(os error 101)" or "(os error 113)".
bool is_unreachable_error(std::string_view display_text);
inline bool is_unreachable_error(const Error& e) { return is_unreachable_error(e.display()); }

// A receive error that leaves the socket usable: connection refused or reset
// (an ICMP answer to an earlier send), would block, timed out, interrupted.
bool is_transient_receive_error(const Error& e);

// 0.0.0.0 or ::: a socket bound there is reached by none of its peers under that address.
bool is_unspecified_address(const IpAddr& ip);

// Not unspecified, broadcast (255.255.255.255) or multicast (224.0.0.0/4, ff00::/8).
bool is_unicast_address(const IpAddr& ip);
// An address a server may hand us (server-reflexive or relayed) for friends to
// send to: unicast, with a port other than 0.
bool is_candidate_address(const SocketAddr& addr);

bool is_special_address(const IpAddr& ip);
bool is_public_address(const IpAddr& ip);
// Whether a relay on `local` may be asked for a permission toward `remote`.
bool can_reach(const IpAddr& local, const IpAddr& remote);

}  // namespace zelko::webrtc::transport

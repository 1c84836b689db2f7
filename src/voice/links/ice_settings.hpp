#pragma once
// Which STUN and TURN servers the calls use, the ICE server records of each
// peer connection, TURN URL resolution, and the local addresses each peer
// connection binds its UDP sockets to.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "stack/ice_server.hpp"
#include "voice/records/config.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::voice::engine {

// The built-in STUN server: the default, the fallback and the second server.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";
// Where the IPv6 probe points its socket to pick a route; nothing is sent.
// A root name server's address on the DNS port.
inline constexpr std::string_view kIpv6ProbeTarget = "[2001:503:ba3e::2:30]:53";

// Of the server's list, the first kServerUrlsUsed STUN URLs and TURN URLs are
// used (a TURN server is the first of them); URLs past them, and URLs longer
// than kMaxServerUrlBytes, are left out, with one warning that counts them.
inline constexpr std::size_t kServerUrlsUsed = 8;
inline constexpr std::size_t kMaxServerUrlBytes = 1024;
// Nothing for an empty list.
std::optional<VoiceConfig> ice_config_from_servers(const std::vector<protocol::IceServer>& servers,
                                                   bool force_relay);
VoiceConfig default_voice_config();
// A peer connection's ICE servers: blank STUN URLs are skipped; the TURN server, when
// set, comes last.
std::vector<stack::RTCIceServer> ice_servers(const VoiceConfig& config);

// "host:port" (IPv6 in brackets) for a TURN URL, 3478 when it names no port;
// nothing for an empty host.
std::optional<std::string> turn_host_and_port(std::string_view url);
// Every address a "host:port" text (IPv6 in brackets) resolves to, by the system
// resolver, blocking; empty when it does not resolve.
std::vector<wire::SocketAddr> resolve_host_port(const std::string& host_port);
// Every address the URL's host resolves to; empty when it does not resolve.
std::vector<wire::SocketAddr> resolve_turn_url(std::string_view url);

// Global unicast, and none of 6to4, Teredo or documentation.
bool is_usable_ipv6(const wire::IpAddr& address);
// The local IPv6 address the system would use toward target; nothing sent.
std::optional<wire::IpAddr> route_source_ipv6(std::string_view target);
std::optional<wire::IpAddr> find_global_ipv6();
// "0.0.0.0:0", and a usable IPv6 address with port 0 unless ZELKO_NO_IPV6 is "1".
std::vector<std::string> probe_ipv6();

}  // namespace zelko::voice::engine

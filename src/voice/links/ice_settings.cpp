/*
 * Prepares what ICE needs before a link gathers: which servers to ask and which local addresses to
 * bind. URLs named by the server are filtered and capped into a VoiceConfig, which ice_servers
 * turns into the stack's own list. TURN URLs are separately reduced to host and port and resolved
 * to socket addresses. The IPv6 side asks the system's routing for a source address and offers it
 * only when it is globally usable. Name lookups here block the calling thread, and a failed one
 * yields an empty result.
 */
#include "voice/links/ice_settings.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "voice/records/debug_form.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/rehearsal/env_switches.hpp"

namespace zelko::voice::engine {
namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Five digits at most keeps the sum far from overflow, so the range test at the end is enough:
  // "65535" passes and "65536" does not. A leading plus is not counted as a digit.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

std::optional<wire::SocketAddr> from_sockaddr(const sockaddr* sa) {
  wire::SocketAddr out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    out.ip = wire::IpAddr::v4(b);
    out.port = ntohs(in->sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    out.ip = wire::IpAddr::v6(b);
    out.port = ntohs(in6->sin6_port);
    out.flowinfo = ntohl(in6->sin6_flowinfo);
    out.scope_id = in6->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

// host (brackets removed) and port of a "host:port" text.
std::pair<std::string, std::string> split_host_port(const std::string& text) {
  // Splits at the last colon, which the text must have: "[2001:db8::1]:3478" gives "2001:db8::1"
  // and "3478". The brackets go because getaddrinfo expects the bare address.
  const auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!port.empty() && port.front() == '+') port.erase(0, 1);
  return {host, port};
}

}  // namespace

std::vector<wire::SocketAddr> resolve_host_port(const std::string& host_port) {
  auto [host, port] = split_host_port(host_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type; asking for
  // datagram avoids those repeats.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::vector<wire::SocketAddr> out;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (auto addr = from_sockaddr(a->ai_addr)) out.push_back(*addr);
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

bool starts_with_bits(const std::array<std::uint8_t, 16>& b, std::uint32_t prefix, int bits) {
  const std::uint32_t first =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (first & mask) == (prefix & mask);
}

}  // namespace

std::optional<VoiceConfig> ice_config_from_servers(const std::vector<protocol::IceServer>& servers,
                                                   bool force_relay) {
  if (servers.empty()) return std::nullopt;
  VoiceConfig config;
  config.force_relay = force_relay;
  // Every link asks each server: a long list would make us send to any address
  // the server likes, so only the first few of each kind are used.
  std::size_t stun_urls = 0;
  std::size_t turn_urls = 0;
  std::size_t too_long = 0;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.size() <= 3) continue;
      // The prefix test also takes in "stuns" and "turns" URLs; other schemes are skipped without
      // being counted.
      const bool stun = url.starts_with("stun");
      if (!stun && !url.starts_with("turn")) continue;
      if (url.size() > kMaxServerUrlBytes) {
        ++too_long;
      } else if (stun) {
        // The counter rises even for a URL that is not kept, so the surplus can be reported below.
        if (++stun_urls <= kServerUrlsUsed) config.stun.push_back(url);
      } else if (++turn_urls == 1) {
        config.turn = TurnConfig{url, server.username.value_or(""), server.credential.value_or("")};
      }
    }
  }
  // The counts are unsigned, so subtracting without the comparison would wrap to a huge number
  // whenever fewer URLs than the limit came in.
  const auto past_used = [](std::size_t n) { return n > kServerUrlsUsed ? n - kServerUrlsUsed : 0; };
  if (past_used(stun_urls) + past_used(turn_urls) + too_long > 0)
    ZLOG_WARN(kTarget, "the server names more ICE servers than we use; the rest are left out",
              log::field("stun", past_used(stun_urls)), log::field("turn", past_used(turn_urls)),
              log::field("too_long", too_long), log::field("used", kServerUrlsUsed));
  if (config.stun.empty()) {
    config.stun.emplace_back(kDefaultStunUrl);
  } else if (config.stun.size() == 1 && config.stun.front() != kDefaultStunUrl) {
    // A single foreign STUN server gets the default as a second one; two or more are left as they
    // are. A list of just one URL therefore leaves here only when that URL is the default.
    config.stun.emplace_back(kDefaultStunUrl);
  }
  return config;
}

VoiceConfig default_voice_config() {
  VoiceConfig config;
  config.stun.emplace_back(kDefaultStunUrl);
  return config;
}

std::vector<stack::RTCIceServer> ice_servers(const VoiceConfig& config) {
  std::vector<stack::RTCIceServer> out;
  for (const auto& url : config.stun) {
    const auto trimmed = trim_ascii(url);
    if (!trimmed.empty()) out.push_back({{std::string(trimmed)}, "", ""});
  }
  if (config.turn) out.push_back({{config.turn->url}, config.turn->username, config.turn->credential});
  return out;
}

std::optional<std::string> turn_host_and_port(std::string_view url) {
  std::string_view s = trim_ascii(url);
  while (s.starts_with("turns:")) s.remove_prefix(6);
  while (s.starts_with("turn:")) s.remove_prefix(5);
  // Drops a query such as "?transport=udp"; without a question mark, find gives npos and the whole
  // text stays.
  s = s.substr(0, s.find('?'));
  if (s.empty()) return std::nullopt;
  const auto colon = s.rfind(':');
  if (colon != std::string_view::npos && is_port(s.substr(colon + 1))) {
    const std::string_view host = s.substr(0, colon);
    // A bare IPv6 literal ("2001:db8::1") ends in a group that looks like a port.
    if (host.find(':') == std::string_view::npos || (host.starts_with('[') && host.ends_with(']'))) {
      if (host.empty()) return std::nullopt;
      return std::string(s);
    }
  }
  // Two or more colons without a bracket mean a bare IPv6 address. "turn:relay?transport=udp"
  // arrives here as "relay" and becomes "relay:3478" on the last line.
  if (std::count(s.begin(), s.end(), ':') >= 2 && !s.starts_with('[')) return fmt::format("[{}]:3478", s);
  return std::string(s) + ":3478";
}

std::vector<wire::SocketAddr> resolve_turn_url(std::string_view url) {
  const auto host_port = turn_host_and_port(url);
  if (!host_port) return {};
  return resolve_host_port(*host_port);
}

bool is_usable_ipv6(const wire::IpAddr& address) {
  if (address.is_v4()) return false;
  const auto& b = address.bytes();
  // Inside 2000::/3, but not 6to4, Teredo or documentation space. Link-local, unique local and
  // IPv4-mapped addresses already fail the first test.
  return starts_with_bits(b, 0x20000000, 3) && !starts_with_bits(b, 0x20020000, 16) &&
         !starts_with_bits(b, 0x20010000, 32) && !starts_with_bits(b, 0x20010DB8, 32);
}

std::optional<wire::IpAddr> route_source_ipv6(std::string_view target) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  std::optional<wire::IpAddr> out;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
    for (const auto& dest : resolve_host_port(std::string(target))) {
      if (dest.ip.is_v4()) continue;
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(dest.port);
      std::memcpy(&to.sin6_addr, dest.ip.bytes().data(), 16);
      // Connecting a UDP socket sends nothing; it makes the system choose a route and with it the
      // source address that getsockname then reads. A destination without a route fails here, and
      // the next one is tried.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) continue;
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        if (auto addr = from_sockaddr(reinterpret_cast<const sockaddr*>(&local))) out = addr->ip;
      }
      // The first destination that connects settles the answer, so later ones are not tried.
      break;
    }
  }
  ::close(fd);
  return out;
}

std::optional<wire::IpAddr> find_global_ipv6() {
  auto source = route_source_ipv6(kIpv6ProbeTarget);
  if (source && is_usable_ipv6(*source)) return source;
  return std::nullopt;
}

std::vector<std::string> probe_ipv6() {
  std::vector<std::string> out{"0.0.0.0:0"};
  // Checked before the probe, so switching IPv6 off also saves the name lookup. The IPv4 wildcard
  // is in the list either way, and port 0 lets the system pick a port.
  if (no_ipv6()) return out;
  if (auto v6 = find_global_ipv6()) out.push_back(wire::SocketAddr{*v6, 0, 0, 0}.to_string());
  return out;
}

}  // namespace zelko::voice::engine

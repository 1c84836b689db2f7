/*
 * Builds IP and socket addresses from bytes or text and prints them again. inet_pton and inet_ntop
 * handle the address text, while SocketAddr splits off and checks the port. Bad text gives
 * nullopt, and names are not looked up.
 */
#include "wire/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zelko::wire {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) {
  IpAddr a;
  a.family_ = IpFamily::V4;
  // The other twelve bytes stay zero, which the defaulted equality relies on.
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> octets) {
  IpAddr a;
  a.family_ = IpFamily::V6;
  a.bytes_ = octets;
  return a;
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view text) {
  // inet_pton accepts exactly the dotted quad; it needs a terminated string, so an
  // embedded NUL would cut the text short.
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[16] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<std::uint8_t, 4> out{};
  if (inet_pton(AF_INET, buf, out.data()) != 1) return std::nullopt;
  return v4(out);
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view text) {
  // 45 characters is the longest IPv6 text, which leaves room in buf for the terminator.
  if (text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[46] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return v6(out);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (auto a = parse_v4(text)) return a;
  return parse_v6(text);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

// flowinfo and scope_id are not printed, so they are lost when the text is parsed again.
std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    // For [::1]:80 close is 4, which gives the host ::1 and the port 80.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // An unbracketed ::1:80 splits into ::1 and 80, and parse_v4 then rejects the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be used up: 80x stops early, and 70000 overflows 16 bits.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  auto ip = text.front() == '[' ? IpAddr::parse_v6(host) : IpAddr::parse_v4(host);
  if (!ip) return std::nullopt;
  return SocketAddr{*ip, port};
}

}  // namespace zelko::wire

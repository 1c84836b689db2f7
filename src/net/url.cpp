/*
 * Splits a URL into scheme, authority and path as views of the caller's text, then copies the
 * checked parts into a Url. The scheme comes first because the default port depends on it.
 * host_header puts the pieces back together for a request.
 */
#include "net/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace zelko::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

}  // namespace

std::string Url::host_header() const {
  // parse_url strips the brackets, so a colon in the host brings them back: "::1" with explicit
  // port 8080 under ws gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  if (explicit_port && port != default_port(scheme)) h += fmt::format(":{}", port);
  return h;
}

Result<Url> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("relative URL without a base");
  Url url;
  url.scheme = lower(text.substr(0, sep));
  for (char c : url.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return fail("relative URL without a base");
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss")
    return fail(fmt::format("unsupported URL scheme `{}`", text.substr(0, sep)));
  std::string_view rest = text.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return fail("user info in the URL is not supported");
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 address");
      port = after.substr(1);
      url.explicit_port = true;
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), buf) != 1) return fail("invalid IPv6 address");
    url.host_is_ip = true;
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      url.explicit_port = true;
    }
    unsigned char buf[4];
    // Failing to parse as IPv4 is no error here; the host is then taken as a name.
    url.host_is_ip = inet_pton(AF_INET, std::string(host).c_str(), buf) == 1;
  }
  if (host.empty()) return fail("empty host");
  url.host = lower(host);
  if (url.explicit_port && !port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so value cannot overflow however long the port is: "65536"
      // passes 6553, then fails at 65536.
      if (value > 65535) return fail("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  } else {
    url.explicit_port = false;
    url.port = default_port(url.scheme);
  }
  // The fragment goes before the empty test, so "#top" becomes "/"; a bare "?a=1" then becomes
  // "/?a=1".
  const auto fragment = path.find('#');
  if (fragment != std::string_view::npos) path = path.substr(0, fragment);
  url.target = path.empty() ? "/" : std::string(path);
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  return url;
}

// The result views the caller's text, which must outlive it; "///" yields an empty view.
std::string_view server_base(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return server;
}

}  // namespace zelko::net

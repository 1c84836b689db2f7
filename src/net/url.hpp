#pragma once
// The small URL parser the HTTP and WebSocket clients share:
// scheme "://" host [":" port] [path] with a bracketed IPv6 host allowed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelko::net {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::uint16_t port = 0;
  bool explicit_port = false;
  std::string target;  // path and query, "/" when empty
  bool host_is_ip = false;
  bool is_tls() const { return scheme == "https" || scheme == "wss"; }
  // Host header value: the host (bracketed when IPv6) and ":port" unless the scheme's default.
  std::string host_header() const;
};

// Error texts: "relative URL without a base", "empty host", "invalid port number",
// "unsupported URL scheme `{}`". Only http, https, ws and wss are known.
Result<Url> parse_url(std::string_view text);

// The server option as the sign-in and the session both start from it: every "/" at its end removed.
std::string_view server_base(std::string_view server);

}  // namespace zelko::net

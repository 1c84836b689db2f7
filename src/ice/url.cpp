/*
 * Turns server URL text into an IceUrl and back. parse checks the short form itself, hands a
 * rewritten copy to url_parser for the splitting, then applies the STUN and TURN rules for default
 * port, transport and query. to_string writes the port out and restores the brackets that parse
 * removed. parse never fills in username or password.
 */
#include "ice/url.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/log.hpp"
#include "ice/url_parser.hpp"

namespace zelko::ice {

std::string_view display_text(IceUrlScheme s) {
  switch (s) {
    case IceUrlScheme::Stun:
      return "stun";
    case IceUrlScheme::Stuns:
      return "stuns";
    case IceUrlScheme::Turn:
      return "turn";
    case IceUrlScheme::Turns:
      return "turns";
    default:
      return "unknown";
  }
}

std::string_view display_text(IceUrlProtocol p) {
  switch (p) {
    case IceUrlProtocol::Udp:
      return "udp";
    case IceUrlProtocol::Tcp:
      return "tcp";
    default:
      return "unknown";
  }
}

Result<IceUrl> IceUrl::parse(std::string_view text) {
  if (text.find("//") != std::string_view::npos) return fail("invalid url");
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("unknown scheme type");
  std::string rewritten = std::string(text.substr(0, colon)) + "://" + std::string(text.substr(colon + 1));
  auto parsed = url_parser::parse(rewritten);
  if (!parsed) return fail("url parse: " + parsed.error().text());

  IceUrl url;
  const auto& s = parsed->scheme;
  url.scheme = s == "stun"    ? IceUrlScheme::Stun
               : s == "stuns" ? IceUrlScheme::Stuns
               : s == "turn"  ? IceUrlScheme::Turn
               : s == "turns" ? IceUrlScheme::Turns
                              : IceUrlScheme::Unknown;
  if (!parsed->host) return fail("invalid hostname");
  // The parser keeps IPv6 brackets, so they are peeled off here: "[::1]" becomes "::1".
  std::string_view host = *parsed->host;
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  url.host = std::string(host);
  bool secure = url.scheme == IceUrlScheme::Stuns || url.scheme == IceUrlScheme::Turns;
  // "stuns:example.org" gets 5349 and "stun:example.org" gets 3478; a port in the text wins.
  url.port = parsed->port.value_or(secure ? 5349 : 3478);

  auto pairs = url_parser::form_pairs(parsed->query);
  switch (url.scheme) {
    case IceUrlScheme::Stun:
    case IceUrlScheme::Stuns:
      if (!pairs.empty()) return fail("queries not supported in stun address");
      url.proto = url.scheme == IceUrlScheme::Stun ? IceUrlProtocol::Udp : IceUrlProtocol::Tcp;
      break;
    case IceUrlScheme::Turn:
    case IceUrlScheme::Turns:
      if (pairs.size() > 1) return fail("invalid query");
      // "turn:host?" also lands here, because an empty query yields no pairs. Without a transport,
      // turn uses UDP and turns uses TCP.
      if (pairs.empty()) {
        url.proto = url.scheme == IceUrlScheme::Turn ? IceUrlProtocol::Udp : IceUrlProtocol::Tcp;
      } else {
        if (pairs[0].first != "transport") return fail("invalid query");
        // The comparison is case-sensitive, so "transport=UDP" is rejected; either value is
        // accepted for both schemes.
        if (pairs[0].second == "udp")
          url.proto = IceUrlProtocol::Udp;
        else if (pairs[0].second == "tcp")
          url.proto = IceUrlProtocol::Tcp;
        else
          return fail("invalid transport protocol type");
      }
      break;
    default:
      return fail("unknown scheme type");
  }
  return url;
}

std::string IceUrl::to_string() const {
  // Any ':' means an IPv6 literal, which needs brackets to keep the port apart.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  auto out = fmt::format("{}:{}:{}", display_text(scheme), h, port);
  // parse refuses a query on stun and stuns, so adding the suffix there would make text that
  // cannot be read back.
  if (scheme == IceUrlScheme::Turn || scheme == IceUrlScheme::Turns)
    out += fmt::format("?transport={}", display_text(proto));
  return out;
}

std::string IceUrl::debug_text() const {
  // An empty password prints as two quotes, which tells it apart from one that is set.
  return fmt::format(
      "IceUrl {{ scheme: {}, host: \"{}\", port: {}, username: \"{}\", password: {}, proto: {} }}",
      display_text(scheme), host, port, username, password.empty() ? "\"\"" : log::kRedacted,
      display_text(proto));
}

}  // namespace zelko::ice

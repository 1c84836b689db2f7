/*
 * Splits a URL into scheme, host, port and query, and a query into decoded pairs. parse works from
 * left to right: the scheme up to the first colon, the authority up to the first "/", "?" or "#",
 * then the query from what remains. It leaves the query encoded, so callers pass it on to
 * form_pairs.
 */
#include "ice/url_parser.hpp"

#include <cctype>

#include "wire/socket_addr.hpp"

namespace zelko::ice::url_parser {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Bb+c" gives "a+b c": a plus is a blank, while an escaped plus stays a plus. A percent sign
// without two hex digits after it is copied as it stands, so decoding has no failure case.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<ParsedUrl> parse(std::string_view text) {
  // Leading and trailing C0 controls and blanks are stripped by the standard.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);

  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return fail("relative URL without a base");
  ParsedUrl url;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail("relative URL without a base");
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return url;  // no authority: no host
  rest.remove_prefix(2);

  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // Everything up to the last "@" is dropped, so "u@h:80" goes on as "h:80" and the user part is
  // not reported.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed host is cut at "]" first, since the colons inside it would otherwise be taken for
  // the port separator.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    if (!wire::IpAddr::parse_v6(host.substr(1, host.size() - 2))) return fail("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    auto c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(c + 1);
    }
  }
  if (host.empty() && has_port) return fail("empty host");
  // Brackets belong only around a whole IPv6 literal.
  bool bracketed = !host.empty() && host.front() == '[';
  for (char ch : bracketed ? std::string_view{} : host)
    if (ch == ' ' || ch == '<' || ch == '>' || ch == '^' || ch == '|' || ch == '\\' || ch == '[' ||
        ch == ']' || static_cast<unsigned char>(ch) < 0x20)
      return fail("invalid domain character");
  if (!host.empty()) url.host = std::string(host);
  // "host:" leaves port unset, just like no colon at all, so the caller's default applies.
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char ch : port_text) {
      if (ch < '0' || ch > '9') return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(ch - '0');
      // Testing after each digit keeps the sum small: at most 65535 * 10 + 9 = 655359, far below
      // the 32-bit limit, however many digits follow.
      if (port > 65535) return fail("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    std::string_view query = tail.substr(q + 1);
    url.query = std::string(query.substr(0, query.find('#')));
  }
  return url;
}

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its key or value.
// "a=1&&b" gives ("a", "1") and ("b", ""), and only the first "=" in a piece separates.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      out.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace zelko::ice::url_parser

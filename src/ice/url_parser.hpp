#pragma once
// The small part of URL parsing that server URLs need:
// "scheme://[user@]host[:port][/path][?query][#fragment]" with the scheme lower-cased, bracketed IPv6 hosts,
// and the query split into form-encoded pairs. Error texts follow the WHATWG URL parser's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zelko::ice::url_parser {

struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;  // brackets kept for IPv6, as the URL standard serialises it
  std::optional<std::uint16_t> port;
  std::string query;  // without "?"; empty when none
};

Result<ParsedUrl> parse(std::string_view text);
// application/x-www-form-urlencoded pairs; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace zelko::ice::url_parser

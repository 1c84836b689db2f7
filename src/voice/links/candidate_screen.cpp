/*
 * Tests on signalling text and addresses that hold no state and depend only on their arguments. A
 * candidate line is split on white space and its address field is parsed, then held against the
 * private ranges. A session description is scanned line by line for its fingerprint, and two
 * descriptions match through that same scan. Text that does not parse travels as an empty
 * optional, which the tests answer with false.
 */
#include "voice/links/candidate_screen.hpp"

#include <arpa/inet.h>

#include <vector>

namespace zelko::voice::engine {
namespace {

bool is_field_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_field_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_field_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_field_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_field_space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

IpAddress parse_ip(std::string_view text) {
  // inet_pton reads up to a terminating zero, which a string_view need not have, so the text is
  // copied first.
  const std::string s(text);
  Ipv4 v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  Ipv6 v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool is_private_address(const IpAddress& address) {
  if (!address) return false;
  if (const auto* v4 = std::get_if<Ipv4>(&*address)) {
    const auto a = (*v4)[0], b = (*v4)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
           a == 127;
  }
  const auto& v6 = std::get<Ipv6>(*address);
  // The first 16 bits decide both prefixes. The mask 0xFFC0 keeps ten bits, so 0xFEBF still counts
  // as link-local and 0xFEC0 does not; 0xFE00 keeps seven, so 0xFC.. and 0xFD.. both match.
  const unsigned first = (unsigned{v6[0]} << 8) | v6[1];
  static constexpr Ipv6 kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (first & 0xFFC0) == 0xFE80 || v6 == kLoopback || (first & 0xFE00) == 0xFC00;
}

bool is_private_candidate(std::string_view candidate) {
  constexpr std::string_view kPrefix = "candidate:";
  if (candidate.starts_with(kPrefix)) candidate.remove_prefix(kPrefix.size());
  const auto fields = fields_of(candidate);
  if (fields.size() < 8 || fields[6] != "typ" || fields[7] != "host") return false;
  const std::string_view address = fields[4];
  if (address.size() >= 6 && address.ends_with(".local")) return true;
  return is_private_address(parse_ip(address));
}

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  constexpr std::string_view kAttr = "a=fingerprint:";
  while (true) {
    const std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kAttr)) return std::string(trim_space(line.substr(kAttr.size())));
    // Reached only after the last, unterminated line has been tested too, so a fingerprint there
    // is still found.
    if (nl == std::string_view::npos) return std::nullopt;
    sdp.remove_prefix(nl + 1);
  }
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool same_fingerprint(std::string_view a, std::string_view b) {
  const auto fa = sdp_fingerprint(a);
  const auto fb = sdp_fingerprint(b);
  return fa && fb && equal_ignore_ascii_case(*fa, *fb);
}

bool heard_recently(bool connected, std::optional<Instant> last_audio, Instant now) {
  if (!connected || !last_audio) return false;
  return age(*last_audio, now) < std::chrono::milliseconds(1500);
}

}  // namespace zelko::voice::engine

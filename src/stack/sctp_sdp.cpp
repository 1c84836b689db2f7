/*
 * Converts the SCTP port and the maximum message size between attribute text and integers. Both
 * parsers read through one strict 64-bit decimal reader, then narrow the result under their own
 * rule: the port refuses zero and anything above 16 bits, while the size keeps zero and clamps at
 * 32 bits.
 */
#include "stack/sctp_sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zelko::stack::sctp_sdp {

namespace {

// Plain decimal digits only, no sign, no white space; values above max refused.
Result<std::uint64_t> sdp_parse_decimal(std::string_view value, std::uint64_t max, const char* what) {
  if (value.empty() || value.size() > 20) return fail(fmt::format("invalid {}", what));
  std::uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return fail(fmt::format("invalid {}", what));
    // Tests before multiplying, so v never wraps. With max 65535 and v 6553, a next digit 5 passes
    // (65530 / 10 = 6553) but 6 is refused (65529 / 10 = 6552).
    if (v > (max - static_cast<std::uint64_t>(c - '0')) / 10)
      return fail(fmt::format("{} out of range", what));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Result<std::uint16_t> parse_port(std::string_view value) {
  auto v = sdp_parse_decimal(value, std::numeric_limits<std::uint16_t>::max(), "sctp-port");
  if (!v) return std::unexpected(v.error());
  if (*v == 0) return fail("invalid sctp-port");
  return static_cast<std::uint16_t>(*v);
}

std::string format_port(std::uint16_t port) { return fmt::format("{}", port); }

Result<std::uint32_t> parse_max_message_size(std::string_view value) {
  // Sizes past what 32 bits hold are as good as unlimited for us: clamp.
  auto v = sdp_parse_decimal(value, std::numeric_limits<std::uint64_t>::max(), "max-message-size");
  if (!v) return std::unexpected(v.error());
  // 4294967296 becomes 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
}

std::string format_max_message_size(std::uint32_t size) { return fmt::format("{}", size); }

}  // namespace zelko::stack::sctp_sdp

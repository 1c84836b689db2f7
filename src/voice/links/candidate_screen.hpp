#pragma once
// Small tests the signalling steps apply before acting: private candidates,
// same DTLS fingerprint, and whether a friend was heard recently. Odd input
// answers false (or nothing); none of them fails.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
// Absent when the text was no address; bytes in network order.
using IpAddress = std::optional<std::variant<Ipv4, Ipv6>>;

IpAddress parse_ip(std::string_view text);

// 10/8, 172.16/12, 192.168/16, 169.254/16, 127/8; fe80::/10, ::1, fc00::/7.
bool is_private_address(const IpAddress& address);
// A host candidate at a private address or an mDNS ".local" name.
bool is_private_candidate(std::string_view candidate);
// The value of the first "a=fingerprint:" line, trimmed.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);
// Both present and equal without regard to ASCII case.
bool same_fingerprint(std::string_view a, std::string_view b);
// Connected, and audio arrived less than 1.5 s before now (or after it).
bool heard_recently(bool connected, std::optional<Instant> last_audio, Instant now);

// Equal length, equal bytes once A-Z map to a-z.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace zelko::voice::engine

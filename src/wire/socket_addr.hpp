#pragma once
// IP addresses and socket addresses for the sans-I/O layers. IPv6 addresses keep
// their flow information and scope id: they take part in equality.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::wire {

enum class IpFamily : std::uint8_t { V4, V6 };

class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<std::uint8_t, 4> octets);
  static IpAddr v6(std::array<std::uint8_t, 16> octets);
  // Whole-text literals only: a dotted quad, or an IPv6 text without brackets.
  static std::optional<IpAddr> parse_v4(std::string_view text);
  static std::optional<IpAddr> parse_v6(std::string_view text);
  static std::optional<IpAddr> parse(std::string_view text);

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::V4; }
  // 4 meaningful bytes for IPv4, 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string to_string() const;
  bool operator==(const IpAddr&) const = default;

 private:
  IpFamily family_ = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  // "IP:port", IPv6 as "[IP]:port".
  std::string to_string() const;
  // Accepts "a.b.c.d:port" and "[v6]:port".
  static std::optional<SocketAddr> parse(std::string_view text);
  bool operator==(const SocketAddr&) const = default;
};

}  // namespace zelko::wire

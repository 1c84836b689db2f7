#pragma once
// A general SDP reader and writer: the session part and its media sections, with
// attributes whose value is optional ("a=key" or "a=key:value"). The reader
// keeps lines it does not interpret, so a read text writes back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelko::stack::sdp {

// Remote input bounds.
inline constexpr std::size_t kMaxSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxLineBytes = 4 * 1024;
inline constexpr std::size_t kMaxMediaSections = 32;

struct Attribute {
  std::string key;
  std::optional<std::string> value;

  static Attribute flag(std::string key) { return {std::move(key), std::nullopt}; }
  static Attribute with_value(std::string key, std::string value) {
    return {std::move(key), std::move(value)};
  }
  bool operator==(const Attribute&) const = default;
};

// One line of another type than v, o, s, m, c, a, kept as read ("b", "t", "i", ...).
struct Line {
  char type = 0;
  std::string value;
  bool operator==(const Line&) const = default;
};

struct ConnectionData {
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const ConnectionData&) const = default;
};

struct Origin {
  std::string username = "-";
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const Origin&) const = default;
};

class AttributeList {
 public:
  std::vector<Attribute> items;

  // The first attribute of that key, or none.
  const Attribute* find(std::string_view key) const;
  // The value of the first attribute of that key that has one.
  std::optional<std::string_view> value(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  std::vector<std::string_view> values(std::string_view key) const;
  void add(std::string key) { items.push_back(Attribute::flag(std::move(key))); }
  void add(std::string key, std::string value) {
    items.push_back(Attribute::with_value(std::move(key), std::move(value)));
  }
  bool operator==(const AttributeList&) const = default;
};

struct MediaSection {
  std::string media;  // "audio", "video", "application"
  std::uint16_t port = 0;
  std::uint16_t port_count = 0;  // 0: none written
  std::string protocol;          // "UDP/TLS/RTP/SAVPF"
  std::vector<std::string> formats;
  std::optional<ConnectionData> connection;
  std::vector<Line> other_lines;  // i=, b=, k= in their order, before the attributes
  AttributeList attributes;

  // a=mid
  std::optional<std::string_view> mid() const { return attributes.value("mid"); }
  bool operator==(const MediaSection&) const = default;
};

struct SessionDescription {
  int version = 0;
  Origin origin;
  std::string session_name = "-";
  std::optional<ConnectionData> connection;
  std::vector<Line> other_lines;  // t=, b=, i=, ... in their order
  AttributeList attributes;
  std::vector<MediaSection> media;
  bool operator==(const SessionDescription&) const = default;
};

// Reads a text with CRLF or LF line ends. Refuses a text over kMaxSdpBytes, a
// line over kMaxLineBytes, more than kMaxMediaSections m-lines, a first line
// other than "v=0", a malformed v/o/m/c line or a line without "x=".
Result<SessionDescription> parse(std::string_view text);
// CRLF line ends, RFC 8866 order: v, o, s, (session other lines), c, a; then per
// section m, (other lines), c, a.
std::string write(const SessionDescription& description);

}  // namespace zelko::stack::sdp

#pragma once
// An ICE server entry of a connection's configuration and the transport
// policy: the records the stack checks and the layers above pass around.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ice/url.hpp"

namespace zelko::stack {

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  // Every URL parsed; TURN URLs carry the entry's username and credential. An
  // unparsable URL, or a TURN URL in an entry without username or credential,
  // fails the whole entry.
  Result<std::vector<ice::IceUrl>> parse_urls() const;
  // "RTCIceServer { urls: [..], username: "<redacted>", credential: "<redacted>" }"
  std::string debug_text() const;
  bool operator==(const RTCIceServer&) const = default;
};

enum class RTCIceTransportPolicy : std::uint8_t { Unspecified = 0, All = 1, Relay = 2 };
std::string_view display_text(RTCIceTransportPolicy p);  // "unspecified", "all", "relay"

}  // namespace zelko::stack

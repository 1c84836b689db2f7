#pragma once
// The ICE server entries and transport policy of a connection's configuration,
// and what both gatherers yield to the Driver.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/ice_candidate.hpp"

namespace zelko::webrtc {

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  // "RTCIceServer { urls: [..], username: "<redacted>", credential: "<redacted>" }"
  std::string debug_text() const;
  bool operator==(const RTCIceServer&) const = default;
};

enum class RTCIceTransportPolicy : std::uint8_t { Unspecified = 0, All = 1, Relay = 2 };
std::string_view display_text(RTCIceTransportPolicy p);  // "unspecified", "all", "relay"

}  // namespace zelko::webrtc

namespace zelko::webrtc::transport {

// A local candidate, or the end-of-gathering marker.
struct GatherCandidate {
  protocol::RTCIceCandidateInit candidate;
};
struct GatherComplete {};
using GatherEvent = std::variant<GatherCandidate, GatherComplete>;

enum class GatherState : std::uint8_t { Idle, Gathering, Complete };

}  // namespace zelko::webrtc::transport

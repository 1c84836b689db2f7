#pragma once
// The ICE server entries and transport policy of a connection's configuration,
// and what both gatherers yield to the Driver.
#include <cstdint>
#include <variant>
#include <vector>

#include "stack/ice_candidate_init.hpp"
#include "stack/ice_server.hpp"

namespace zelko::webrtc {

// The stack's records, under the names this layer uses.
using RTCIceServer = stack::RTCIceServer;
using RTCIceTransportPolicy = stack::RTCIceTransportPolicy;

}  // namespace zelko::webrtc

namespace zelko::webrtc::transport {

// A local candidate, or the end-of-gathering marker.
struct GatherCandidate {
  stack::RTCIceCandidateInit candidate;
};
struct GatherComplete {};
using GatherEvent = std::variant<GatherCandidate, GatherComplete>;

enum class GatherState : std::uint8_t { Idle, Gathering, Complete };

}  // namespace zelko::webrtc::transport

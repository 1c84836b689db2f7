#pragma once
// The state of one friend's link, as the engine reports it and the model keeps it.
#include <cstdint>
#include <string_view>

#include "ice/candidate.hpp"

namespace zelko::voice::engine {

enum class LinkState : std::uint8_t {
  Signaling = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4
};

// "signaling", "connecting", "connected", "disconnected", "failed".
std::string_view link_state_text(LinkState state);

// How a fallen link came back: a fresh ICE exchange on the same connection, or a new connection.
enum class RebuildHow : std::uint8_t { IceRestart = 0, NewConnection = 1 };

// "ICE restart" or "new connection".
std::string_view rebuild_how_text(RebuildHow how);

// The kind of an ICE candidate at one end of a route: the ICE agent's own type,
// Unspecified when the report does not know the candidate.
using CandidateKind = ice::CandidateType;

// "host", "srflx", "prflx", "relay", "?".
std::string_view candidate_kind_text(CandidateKind kind);

}  // namespace zelko::voice::engine

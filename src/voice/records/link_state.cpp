/*
 * Maps the link enums to fixed words; the views point at string literals and so never dangle.
 */
#include "voice/records/link_state.hpp"

namespace zelko::voice::engine {

std::string_view link_state_text(LinkState state) {
  switch (state) {
    case LinkState::Signaling:
      return "signaling";
    case LinkState::Connecting:
      return "connecting";
    case LinkState::Connected:
      return "connected";
    case LinkState::Disconnected:
      return "disconnected";
    case LinkState::Failed:
      return "failed";
  }
  // A value outside the enumerators reads as failed, not as a working link.
  return "failed";
}

std::string_view rebuild_how_text(RebuildHow how) {
  return how == RebuildHow::IceRestart ? "ICE restart" : "new connection";
}

std::string_view candidate_kind_text(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host:
      return "host";
    case CandidateKind::ServerReflexive:
      return "srflx";
    case CandidateKind::PeerReflexive:
      return "prflx";
    case CandidateKind::Relay:
      return "relay";
    // Leaves the switch to share the "?" that values outside the enumerators get.
    case CandidateKind::Unspecified:
      break;
  }
  return "?";
}

}  // namespace zelko::voice::engine

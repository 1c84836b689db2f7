/*
 * Gives track event kinds their handler names and copies an ICE candidate into its init form,
 * prefixing the marshalled text with "candidate:".
 */
#include "stack/event.hpp"

namespace zelko::stack {

std::string_view display_text(TrackEventKind k) {
  switch (k) {
    case TrackEventKind::Open:
      return "OnOpen";
    case TrackEventKind::Error:
      return "OnError";
    case TrackEventKind::Ending:
      return "OnEnding";
    case TrackEventKind::Ended:
      return "OnEnded";
  }
  return "OnOpen";
}

Result<RTCIceCandidateInit> RTCIceCandidate::to_init() const {
  RTCIceCandidateInit init;
  init.candidate = "candidate:" + candidate.marshal();
  init.sdp_mid = sdp_mid;
  init.sdp_mline_index = sdp_mline_index;
  // An empty fragment leaves the init field at its default.
  if (!username_fragment.empty()) init.username_fragment = username_fragment;
  if (candidate.url()) init.url = *candidate.url();
  return init;
}

}  // namespace zelko::stack

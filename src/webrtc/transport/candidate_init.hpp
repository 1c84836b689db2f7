#pragma once
// A local candidate in the record form the Driver adds and signals:
// "candidate:" and the SDP attribute text, media id "", media line 0.
#include "base/error.hpp"
#include "ice/candidate.hpp"
#include "stack/ice_candidate_init.hpp"

namespace zelko::webrtc::transport {

Result<stack::RTCIceCandidateInit> candidate_init(const ice::Candidate& c);

// "RTCIceCandidateInit { candidate: "...", sdp_mid: Some(""), ... }"
std::string debug_text(const stack::RTCIceCandidateInit& c);

}  // namespace zelko::webrtc::transport

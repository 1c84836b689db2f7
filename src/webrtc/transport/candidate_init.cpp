#include "webrtc/transport/candidate_init.hpp"

namespace zelko::webrtc::transport {

Result<protocol::RTCIceCandidateInit> candidate_init(const ice::Candidate& c) {
  protocol::RTCIceCandidateInit init;
  init.candidate = "candidate:" + c.marshal();
  init.sdp_mid = "";
  init.sdp_mline_index = 0;
  init.url = c.url();
  return init;
}

}  // namespace zelko::webrtc::transport

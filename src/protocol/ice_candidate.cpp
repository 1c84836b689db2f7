/*
 * Connects the candidate record to the shared struct writer and the direct text reader; to_json
 * supplies an empty string to write_json, and from_json returns a failed read as the Result's
 * error.
 */
#include "protocol/ice_candidate.hpp"

#include "protocol/codec.hpp"
#include "protocol/struct_writer.hpp"

namespace zelko::protocol {

void RTCIceCandidateInit::write_json(const RTCIceCandidateInit& candidate, std::string& out) {
  json::write_struct(out, candidate);
}

std::string RTCIceCandidateInit::to_json(const RTCIceCandidateInit& candidate) {
  std::string out;
  out.reserve(128);
  write_json(candidate, out);
  return out;
}

Result<RTCIceCandidateInit> RTCIceCandidateInit::from_json(std::string_view text) {
  return json::read_text<RTCIceCandidateInit>(text);
}

}  // namespace zelko::protocol

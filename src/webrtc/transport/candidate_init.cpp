/*
 * Wraps a candidate's marshalled text in an init record with fixed media fields, and prints such
 * records with absent optionals as None and present ones inside Some.
 */
#include "webrtc/transport/candidate_init.hpp"

#include <fmt/format.h>

namespace zelko::webrtc::transport {

Result<stack::RTCIceCandidateInit> candidate_init(const ice::Candidate& c) {
  stack::RTCIceCandidateInit init;
  init.candidate = "candidate:" + c.marshal();
  init.sdp_mid = "";
  init.sdp_mline_index = 0;
  init.url = c.url();
  return init;
}

namespace {

// Strings are quoted and other types are not: the text a prints as Some("a") and the number 0 as
// Some(0). Quotes within a string are not escaped.
template <class T>
std::string optional_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some(\"{}\")", *v);
  } else {
    return fmt::format("Some({})", *v);
  }
}

}  // namespace

std::string debug_text(const stack::RTCIceCandidateInit& c) {
  return fmt::format(
      "RTCIceCandidateInit {{ candidate: \"{}\", sdp_mid: {}, sdp_mline_index: {}, username_fragment: {}, "
      "url: {} }}",
      c.candidate, optional_text(c.sdp_mid), optional_text(c.sdp_mline_index),
      optional_text(c.username_fragment), optional_text(c.url));
}

}  // namespace zelko::webrtc::transport

#pragma once
// One ICE candidate as the peers exchange it: the candidate-attribute text with the
// media section it belongs to. The application signals it; the chat protocol carries
// it as JSON text.
#include <cstdint>
#include <optional>
#include <string>

namespace zelko::stack {

struct RTCIceCandidateInit {
  std::string candidate;  // "candidate:..." SDP attribute text without "a="
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  friend bool operator==(const RTCIceCandidateInit&, const RTCIceCandidateInit&) = default;
};

}  // namespace zelko::stack

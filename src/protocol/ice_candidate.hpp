#pragma once
// The JSON text of one ICE candidate, carried as an opaque string in the
// "candidate" of rtc_ice. to_json writes it compactly, from_json reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelko::protocol {

struct RTCIceCandidateInit {
  std::string candidate;  // "candidate:..." SDP attribute text without "a="
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;  // written only when present

  // Strings must be valid UTF-8.
  static std::string to_json(const RTCIceCandidateInit& candidate);
  // Appends to `out` (the engine starts it at 128 bytes).
  static void write_json(const RTCIceCandidateInit& candidate, std::string& out);
  static Result<RTCIceCandidateInit> from_json(std::string_view text);
  friend bool operator==(const RTCIceCandidateInit&, const RTCIceCandidateInit&) = default;
};

}  // namespace zelko::protocol

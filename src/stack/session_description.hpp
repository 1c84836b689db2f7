#pragma once
// The session description as signalling carries it: type and SDP text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelko::stack {

enum class RTCSdpType : std::uint8_t { Unspecified = 0, Offer = 1, Pranswer = 2, Answer = 3, Rollback = 4 };
// "offer", "pranswer", "answer", "rollback"; "unspecified" for 0.
std::string_view display_text(RTCSdpType t);
// Unspecified for any other word.
RTCSdpType sdp_type_from_text(std::string_view word);

struct RTCSessionDescription {
  RTCSdpType sdp_type = RTCSdpType::Unspecified;
  std::string sdp;

  static RTCSessionDescription offer(std::string sdp) { return {RTCSdpType::Offer, std::move(sdp)}; }
  static RTCSessionDescription answer(std::string sdp) { return {RTCSdpType::Answer, std::move(sdp)}; }
  bool operator==(const RTCSessionDescription&) const = default;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};

// The ICE user fragment and password of an SDP text: session level first, then
// the first media section that carries it; a section marked "inactive" only
// gives a fallback. Nothing when the text does not parse or either is missing.
std::optional<IceCredentials> extract_ice_credentials(std::string_view sdp);

}  // namespace zelko::stack

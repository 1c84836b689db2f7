/*
 * Converts description types to and from their SDP words, and picks one pair of ICE credentials
 * out of an SDP text.
 */
#include "stack/session_description.hpp"

#include "stack/sdp.hpp"

namespace zelko::stack {

std::string_view display_text(RTCSdpType t) {
  switch (t) {
    case RTCSdpType::Offer:
      return "offer";
    case RTCSdpType::Pranswer:
      return "pranswer";
    case RTCSdpType::Answer:
      return "answer";
    case RTCSdpType::Rollback:
      return "rollback";
    case RTCSdpType::Unspecified:
      break;
  }
  return "unspecified";
}

// The match is exact and case-sensitive, so "Offer" gives Unspecified.
RTCSdpType sdp_type_from_text(std::string_view word) {
  if (word == "offer") return RTCSdpType::Offer;
  if (word == "pranswer") return RTCSdpType::Pranswer;
  if (word == "answer") return RTCSdpType::Answer;
  if (word == "rollback") return RTCSdpType::Rollback;
  return RTCSdpType::Unspecified;
}

std::optional<IceCredentials> extract_ice_credentials(std::string_view text) {
  auto parsed = sdp::parse(text);
  if (!parsed) return std::nullopt;
  // Runs once per key. With an inactive section carrying "a" and a later active one carrying "b",
  // the result is "b"; without the second it is "a".
  auto find = [&](std::string_view key) -> std::optional<std::string> {
    if (auto v = parsed->attributes.value(key)) return std::string(*v);
    std::optional<std::string> fallback;
    for (const auto& m : parsed->media) {
      auto v = m.attributes.value(key);
      if (!v) continue;
      if (!m.attributes.has("inactive")) return std::string(*v);
      // Only the first inactive value is kept; the search goes on for an active section.
      if (!fallback) fallback = std::string(*v);
    }
    return fallback;
  };
  auto ufrag = find("ice-ufrag");
  auto pwd = find("ice-pwd");
  if (!ufrag || !pwd) return std::nullopt;
  return IceCredentials{std::move(*ufrag), std::move(*pwd)};
}

}  // namespace zelko::stack

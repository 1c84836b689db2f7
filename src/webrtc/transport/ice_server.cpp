/*
 * Renders ICE settings as text: a server entry shows its URLs but masks username and credential,
 * and a transport policy becomes a fixed word.
 */
#include "webrtc/transport/ice_server.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace zelko::webrtc {

std::string RTCIceServer::debug_text() const {
  std::string list;
  for (const auto& u : urls) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", u);
  }
  // Credentials never reach a log line.
  return fmt::format("RTCIceServer {{ urls: [{}], username: \"{}\", credential: \"{}\" }}", list,
                     log::kRedacted, log::kRedacted);
}

std::string_view display_text(RTCIceTransportPolicy p) {
  switch (p) {
    case RTCIceTransportPolicy::All:
      return "all";
    case RTCIceTransportPolicy::Relay:
      return "relay";
    case RTCIceTransportPolicy::Unspecified:
      break;
  }
  // Unspecified and values outside the enumeration both end here, so a result is returned in every
  // case.
  return "unspecified";
}

}  // namespace zelko::webrtc

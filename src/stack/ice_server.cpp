/*
 * Turns a configured ICE server entry into parsed URLs, attaching the login to the TURN ones, and
 * gives the text forms used for printing.
 */
#include "stack/ice_server.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace zelko::stack {

Result<std::vector<ice::IceUrl>> RTCIceServer::parse_urls() const {
  std::vector<ice::IceUrl> out;
  out.reserve(urls.size());
  for (const auto& text : urls) {
    auto url = ice::IceUrl::parse(text);
    // One bad URL ends the loop, so the caller gets the full list or an error.
    if (!url) return std::unexpected(url.error());
    // Other schemes skip this check, so an entry with just STUN URLs may leave both fields empty.
    if (url->scheme == ice::IceUrlScheme::Turn || url->scheme == ice::IceUrlScheme::Turns) {
      if (username.empty() || credential.empty()) {
        return fail(fmt::format("TURN server {} needs a username and a credential", text));
      }
      url->username = username;
      url->password = credential;
    }
    out.push_back(std::move(*url));
  }
  return out;
}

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
  // Reached for Unspecified and for a value outside the enum, so the function always returns text.
  return "unspecified";
}

}  // namespace zelko::stack

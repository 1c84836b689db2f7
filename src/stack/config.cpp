#include "stack/config.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "interceptor/defaults.hpp"
#include "interceptor/twcc/receiver.hpp"

namespace zelko::stack {

Result<std::vector<ice::IceUrl>> RTCIceServer::parse_urls() const {
  std::vector<ice::IceUrl> out;
  out.reserve(urls.size());
  for (const auto& text : urls) {
    auto url = ice::IceUrl::parse(text);
    if (!url) return std::unexpected(url.error());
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
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("\"{}\"", urls[i]);
  }
  return fmt::format("RTCIceServer {{ urls: [{}], username: \"{}\", credential: {} }}", list, username,
                     credential.empty() ? std::string_view("\"\"") : log::kRedacted);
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
  return "unspecified";
}

Result<interceptor::InterceptorRegistry> register_default_interceptors(
    MediaEngine& media_engine, interceptor::InterceptorRegistry registry) {
  media_engine.register_feedback({"nack", ""}, MediaKind::Video);
  media_engine.register_feedback({"nack", "pli"}, MediaKind::Video);
  for (auto kind : {MediaKind::Audio, MediaKind::Video}) {
    media_engine.register_feedback({"transport-cc", ""}, kind);
    auto ext =
        media_engine.register_header_extension({std::string(interceptor::twcc::kTransportCcUri)}, kind);
    if (!ext) return std::unexpected(ext.error());
  }
  return interceptor::register_default_interceptors(std::move(registry));
}

}  // namespace zelko::stack

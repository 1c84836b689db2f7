/*
 * Adds RTCP feedback and a header extension to the media engine, then hands the registry on to the
 * interceptor defaults.
 */
#include "stack/config.hpp"

#include "interceptor/defaults.hpp"
#include "interceptor/twcc/receiver.hpp"

namespace zelko::stack {

// Register codecs first: feedback reaches only those already in the engine. On an error, feedback
// added so far stays.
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

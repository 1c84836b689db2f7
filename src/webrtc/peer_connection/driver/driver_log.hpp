#pragma once
// The Driver's log targets.
#include <string_view>

namespace zelko::webrtc::peer_connection {
inline constexpr std::string_view kDriverTarget = "webrtc::peer_connection::driver";
inline constexpr std::string_view kConnectionTarget = "webrtc::peer_connection";
}  // namespace zelko::webrtc::peer_connection

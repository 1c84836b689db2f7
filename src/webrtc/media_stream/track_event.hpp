#pragma once
// The item of a remote track's queue: the track's lifecycle events, every RTP
// packet and every RTCP batch the Driver routes to it.
#include <string>
#include <string_view>
#include <variant>

#include "interceptor/interceptor.hpp"
#include "stack/track.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::webrtc::media_stream {

inline constexpr std::size_t kTrackQueue = 256;

namespace track_event {
struct OnOpen {
  stack::RTCTrackEventInit init;
};
struct OnError {};
struct OnEnding {};
struct OnEnded {};
struct OnMute {};
struct OnUnmute {};
struct OnRtpPacket {
  wire::RtpPacket packet;
};
struct OnRtcpPacket {
  interceptor::RtcpList packets;
};
}  // namespace track_event

using TrackEvent = std::variant<track_event::OnOpen, track_event::OnError, track_event::OnEnding,
                                track_event::OnEnded, track_event::OnMute, track_event::OnUnmute,
                                track_event::OnRtpPacket, track_event::OnRtcpPacket>;

// "OnOpen", "OnError", ... "OnRtcpPacket".
std::string_view name_of(const TrackEvent& event);
// The name, and for the three carrying variants the value in parentheses.
std::string debug_text(const TrackEvent& event);

}  // namespace zelko::webrtc::media_stream

/*
 * Renders a track event as text, either its bare name or the name with its value in parentheses.
 * debug_text tries the three alternatives that carry data and falls back to name_of for the rest.
 */
#include "webrtc/media_stream/track_event.hpp"

#include <fmt/format.h>

#include "webrtc/peer_connection/driver_command.hpp"

namespace zelko::webrtc::media_stream {

namespace {

std::string init_text(const stack::RTCTrackEventInit& init) {
  std::string streams;
  // The separator depends on whether the text is still empty: ids a and b become "a", "b". Quotes
  // inside an id are not escaped.
  for (const auto& s : init.stream_ids) streams += (streams.empty() ? "\"" : ", \"") + s + "\"";
  return fmt::format(
      "RTCTrackEventInit {{ receiver_id: {}, track_id: \"{}\", stream_ids: [{}], ssrc: {}, rid: {} }}",
      init.receiver_id.debug_text(), init.track_id, streams, init.ssrc,
      init.rid ? fmt::format("Some(\"{}\")", *init.rid) : "None");
}

}  // namespace

std::string_view name_of(const TrackEvent& event) {
  // Indexed by the variant's position, so the order must match TrackEvent's alternatives: OnEnded
  // is index 3 and reads the fourth name.
  static constexpr std::string_view kNames[] = {"OnOpen", "OnError",  "OnEnding",    "OnEnded",
                                                "OnMute", "OnUnmute", "OnRtpPacket", "OnRtcpPacket"};
  return kNames[event.index()];
}

std::string debug_text(const TrackEvent& event) {
  if (auto* open = std::get_if<track_event::OnOpen>(&event))
    return fmt::format("OnOpen({})", init_text(open->init));
  if (auto* rtp = std::get_if<track_event::OnRtpPacket>(&event))
    return fmt::format("OnRtpPacket({})", peer_connection::debug_text(rtp->packet));
  if (auto* rtcp = std::get_if<track_event::OnRtcpPacket>(&event))
    return fmt::format("OnRtcpPacket({})", peer_connection::debug_text(rtcp->packets));
  return std::string(name_of(event));
}

}  // namespace zelko::webrtc::media_stream

#pragma once
// What the stack reports: the events poll_event gives (nine kinds, in the
// order the stack produced them) and the media messages poll_media gives.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "ice/candidate.hpp"
#include "interceptor/interceptor.hpp"
#include "stack/ice_candidate_init.hpp"
#include "stack/states.hpp"
#include "stack/track.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::stack {

// A gathered local candidate as the application sees it.
struct RTCIceCandidate {
  ice::Candidate candidate;
  std::string sdp_mid;  // the BUNDLE transport's mid ("0")
  std::uint16_t sdp_mline_index = 0;
  std::string username_fragment;  // the local ufrag it belongs to

  // "candidate:<attribute text>" with sdpMid, sdpMLineIndex and usernameFragment.
  Result<RTCIceCandidateInit> to_init() const;
};

// A STUN or TURN server that failed during gathering.
struct RTCPeerConnectionIceErrorEvent {
  std::string address;
  std::string url;
  std::string error_text;
  std::uint16_t port = 0;
  std::uint16_t error_code = 0;
};

enum class TrackEventKind : std::uint8_t { Open = 0, Error = 1, Ending = 2, Ended = 3 };
std::string_view display_text(TrackEventKind k);  // "OnOpen", "OnError", "OnEnding", "OnEnded"

struct StackTrackEvent {
  TrackEventKind kind = TrackEventKind::Open;
  std::string track_id;
  RTCTrackEventInit init;  // Open only
};

// A data-channel state event; kind 0 is open.
struct StackDataChannelEvent {
  std::uint8_t kind = 0;
  std::uint16_t channel_id = 0;
};

enum class StackEventKind : std::uint8_t {
  NegotiationNeeded = 0,
  IceCandidate = 1,
  IceCandidateError = 2,
  SignalingStateChange = 3,
  IceConnectionStateChange = 4,
  IceGatheringStateChange = 5,
  PeerConnectionStateChange = 6,
  DataChannel = 7,
  Track = 8,
};

struct StackEvent {
  using Payload = std::variant<std::monostate, RTCIceCandidate, RTCPeerConnectionIceErrorEvent,
                               RTCSignalingState, RTCIceConnectionState, RTCIceGatheringState,
                               RTCPeerConnectionState, StackDataChannelEvent, StackTrackEvent>;
  StackEventKind kind = StackEventKind::NegotiationNeeded;
  Payload payload;

  // Typed access: null when the payload is of another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload);
  }
};

// A track id as the media queue labels every packet with it: the text is
// shared, so a label copies no string.
class TrackId {
 public:
  TrackId() = default;
  TrackId(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  TrackId(const char* text) : TrackId(std::string(text)) {}

  const std::string& text() const {
    static const std::string none;
    return text_ ? *text_ : none;
  }
  operator const std::string&() const { return text(); }
  bool empty() const { return text().empty(); }
  bool operator==(const TrackId& o) const { return text() == o.text(); }
  bool operator==(const std::string& o) const { return text() == o; }
  bool operator==(const char* o) const { return text() == o; }

 private:
  std::shared_ptr<const std::string> text_;
};

// Media for the application, each labelled with the track id it belongs to: a
// remote track's id, or for feedback on what we send the local track's id.
struct RtpMessage {
  TrackId track_id;
  wire::RtpPacket packet;
};
struct RtcpMessage {
  TrackId track_id;
  interceptor::RtcpList packets;
};
struct DataChannelMessage {
  std::uint16_t channel_id = 0;
  bool is_string = false;
  std::vector<std::uint8_t> data;
};
using MediaMessage = std::variant<RtpMessage, RtcpMessage, DataChannelMessage>;

}  // namespace zelko::stack

// A track id prints as its text.
template <>
struct fmt::formatter<zelko::stack::TrackId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zelko::stack::TrackId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};

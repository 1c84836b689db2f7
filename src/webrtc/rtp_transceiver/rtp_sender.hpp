#pragma once
// The application's handle on one transceiver's sending side. It keeps the
// connection only weakly; every call checks, under the stack lock, that the
// sender still exists (index in the list, a sending direction, a sender).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/media_stream/track_local.hpp"
#include "webrtc/peer_connection/shared.hpp"
#include "webrtc/peer_connection/transport_objects.hpp"

namespace zelko::webrtc::rtp_transceiver {

inline constexpr std::string_view kSenderNotExisted = "RTPSender not existed";

class RtpSender {
 public:
  RtpSender(peer_connection::WeakShared shared, media_stream::TrackLocalPtr track, stack::RTCRtpSenderId id)
      : shared_(std::move(shared)), track_(std::move(track)), id_(id) {}

  stack::RTCRtpSenderId id() const { return id_; }
  const media_stream::TrackLocalPtr& track() const { return track_; }

  // Absent for kind 0 (still checked for existence).
  Result<std::optional<stack::RTCRtpCapabilities>> get_capabilities(stack::MediaKind kind) const;
  Result<void> set_parameters(stack::RTCRtpSendParameters parameters) const;
  Result<stack::RTCRtpSendParameters> get_parameters() const;
  // Tells the stack about the new track; this sender keeps the track it was made with.
  Result<void> replace_track(const media_stream::TrackLocalPtr& track) const;
  Result<void> set_streams(std::vector<std::string> stream_ids) const;
  Result<stack::StatsReport> get_stats(wire::Instant now) const;
  // Absent before negotiation.
  Result<std::optional<peer_connection::DtlsTransport>> transport() const;

 private:
  template <class F>
  auto checked(F&& f) const
      -> std::invoke_result_t<F, peer_connection::StackPorts&, peer_connection::SharedPtr&>;

  peer_connection::WeakShared shared_;
  media_stream::TrackLocalPtr track_;
  stack::RTCRtpSenderId id_;
};

using RtpSenderPtr = std::shared_ptr<RtpSender>;

}  // namespace zelko::webrtc::rtp_transceiver

#pragma once
// The application's handle on one transceiver's receiving side; like the
// sender it holds the connection weakly and checks the receiver exists
// (index in the list, a receiving direction, a receiver) on every call.
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/media_stream/track_remote_static_rtp.hpp"
#include "webrtc/peer_connection/shared.hpp"
#include "webrtc/peer_connection/transport_objects.hpp"

namespace zelko::webrtc::rtp_transceiver {

inline constexpr std::string_view kReceiverNotExisted = "RTPReceiver not existed";

class RtpReceiver {
 public:
  RtpReceiver(peer_connection::WeakShared shared, media_stream::TrackRemotePtr track,
              stack::RTCRtpReceiverId id)
      : shared_(std::move(shared)), track_(std::move(track)), id_(id) {}

  stack::RTCRtpReceiverId id() const { return id_; }
  const media_stream::TrackRemotePtr& track() const { return track_; }

  Result<std::optional<stack::RTCRtpCapabilities>> get_capabilities(stack::MediaKind kind) const;
  Result<stack::RTCRtpReceiveParameters> get_parameters() const;
  Result<std::vector<stack::RTCRtpContributingSource>> get_contributing_sources() const;
  Result<std::vector<stack::RTCRtpSynchronizationSource>> get_synchronization_sources() const;
  Result<stack::StatsReport> get_stats(wire::Instant now) const;
  Result<std::optional<peer_connection::DtlsTransport>> transport() const;

 private:
  template <class F>
  auto checked(F&& f) const
      -> std::invoke_result_t<F, peer_connection::StackPorts&, peer_connection::SharedPtr&>;

  peer_connection::WeakShared shared_;
  media_stream::TrackRemotePtr track_;
  stack::RTCRtpReceiverId id_;
};

using RtpReceiverPtr = std::shared_ptr<RtpReceiver>;

}  // namespace zelko::webrtc::rtp_transceiver

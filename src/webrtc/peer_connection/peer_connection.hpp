#pragma once
// The asynchronous face of one peer connection. Every operation works on the
// connection's stack under its lock and tells the Driver about new work
// through the command queue; operations that never wait are plain calls.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/shared.hpp"
#include "webrtc/peer_connection/transport_objects.hpp"
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace zelko::webrtc::peer_connection {

inline constexpr std::string_view kDriverStopped = "peer connection driver stopped";
inline constexpr std::string_view kDriverStoppedBeforeInit =
    "peer connection driver stopped before initialization";

// The ICE part of a stack configuration as the Driver keeps it.
command::UpdateIceConfiguration ice_configuration_of(const stack::RTCConfiguration& configuration);

class PeerConnection {
 public:
  // The handle over a shared state whose Driver (if any) the caller started.
  PeerConnection(SharedPtr shared, std::optional<runtime::TaskHandle> task, Receiver<bool> driver_done,
                 bool owns_driver);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Closes the stack, tells the Driver and waits up to 100 ms for it to end
  // (not at all from inside one of its own callbacks). Cannot fail.
  boost::asio::awaitable<void> close();

  Result<stack::RTCSessionDescription> create_offer(std::optional<stack::RTCOfferOptions> options);
  Result<stack::RTCSessionDescription> create_answer(std::optional<stack::RTCAnswerOptions> options);
  boost::asio::awaitable<Result<void>> set_local_description(stack::RTCSessionDescription description);
  std::optional<stack::RTCSessionDescription> local_description() const;
  std::optional<stack::RTCSessionDescription> current_local_description() const;
  std::optional<stack::RTCSessionDescription> pending_local_description() const;
  stack::CanTrickle can_trickle_ice_candidates() const;
  boost::asio::awaitable<Result<void>> set_remote_description(stack::RTCSessionDescription description);
  std::optional<stack::RTCSessionDescription> remote_description() const;
  std::optional<stack::RTCSessionDescription> current_remote_description() const;
  std::optional<stack::RTCSessionDescription> pending_remote_description() const;
  boost::asio::awaitable<Result<void>> add_ice_candidate(stack::RTCIceCandidateInit candidate);
  boost::asio::awaitable<Result<void>> restart_ice();
  // Gathers once more with the current ICE servers, without an ICE restart: what servers
  // set since yield trickles out as further local candidates.
  boost::asio::awaitable<Result<void>> gather_again();
  stack::RTCConfiguration get_configuration() const;
  boost::asio::awaitable<Result<void>> set_configuration(stack::RTCConfiguration configuration);
  boost::asio::awaitable<Result<data_channel::DataChannelPtr>> create_data_channel(
      std::string label, stack::RTCDataChannelInit options);
  std::vector<rtp_transceiver::RtpSenderPtr> get_senders();
  std::vector<rtp_transceiver::RtpReceiverPtr> get_receivers();
  std::vector<rtp_transceiver::RtpTransceiverPtr> get_transceivers();
  Result<rtp_transceiver::RtpSenderPtr> add_track(const media_stream::TrackLocalPtr& track);
  Result<void> remove_track(const rtp_transceiver::RtpSenderPtr& sender);
  Result<rtp_transceiver::RtpTransceiverPtr> add_transceiver_from_track(
      const media_stream::TrackLocalPtr& track, stack::RTCRtpTransceiverInit init);
  Result<rtp_transceiver::RtpTransceiverPtr> add_transceiver_from_kind(stack::MediaKind kind,
                                                                       stack::RTCRtpTransceiverInit init);
  stack::StatsReport get_stats(wire::Instant now, std::optional<stack::StatsSelector> selector) const;
  // None until the stack has its SCTP transport (data channels negotiated).
  std::optional<SctpTransportPtr> sctp() const;
  // Our RTP datagrams so far that left the sockets, and those that never did.
  struct RtpDatagrams {
    std::uint64_t out = 0;
    std::uint64_t unsent = 0;
  };
  RtpDatagrams rtp_datagrams() const;

  const SharedPtr& shared() const { return shared_; }

 private:
  rtp_transceiver::RtpTransceiverPtr ensure_transceiver(std::uint64_t index)
      REQUIRES(shared_->transceivers_mutex);
  Result<rtp_transceiver::RtpSenderPtr> install_sender(std::uint64_t index,
                                                       const media_stream::TrackLocalPtr& track);

  SharedPtr shared_;
  // Leaves: nothing else is taken while either is held.
  Mutex task_mutex_;
  std::optional<runtime::TaskHandle> task_ GUARDED_BY(task_mutex_);
  Mutex done_mutex_;
  std::optional<Receiver<bool>> driver_done_ GUARDED_BY(done_mutex_);
  const bool owns_driver_;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

}  // namespace zelko::webrtc::peer_connection

#pragma once
// The engine's handler of one friend's peer connection. It never touches engine state:
// it runs inside the connection's driver, turns the callbacks the engine cares about into
// notices and starts the reader of the friend's remote audio track.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "voice/links/engine_notice.hpp"
#include "voice/media/reader_sink.hpp"
#include "voice/media/ring_slot.hpp"
#include "voice/media/track_reader.hpp"
#include "webrtc/media_stream/track_remote_static_rtp.hpp"
#include "webrtc/peer_connection/event_handler.hpp"

namespace zelko::voice::engine {

// A gathered candidate as friends are sent it: "candidate:" and its SDP text, media id
// "", media line 0, no username fragment and no url.
Result<stack::RTCIceCandidateInit> signalled_candidate(const stack::RTCIceCandidate& candidate);

class PeerCallbacks final : public webrtc::peer_connection::PeerConnectionEventHandler {
 public:
  PeerCallbacks(NoticeSender notices, std::shared_ptr<RxCounters> rx_counters,
                std::shared_ptr<reopen::RingSlot> ring_slot, UserId user, std::uint64_t generation)
      : notices_(std::move(notices)),
        rx_counters_(std::move(rx_counters)),
        ring_slot_(std::move(ring_slot)),
        user_(user),
        generation_(generation) {}

  boost::asio::awaitable<void> on_ice_candidate(stack::RTCIceCandidate candidate) override;
  boost::asio::awaitable<void> on_ice_connection_state_change(stack::RTCIceConnectionState state) override;
  boost::asio::awaitable<void> on_ice_gathering_state_change(stack::RTCIceGatheringState state) override;
  boost::asio::awaitable<void> on_connection_state_change(stack::RTCPeerConnectionState state) override;
  boost::asio::awaitable<void> on_track(webrtc::media_stream::TrackRemotePtr track) override;

 private:
  NoticeSender notices_;
  std::shared_ptr<RxCounters> rx_counters_;
  std::shared_ptr<reopen::RingSlot> ring_slot_;
  UserId user_;
  std::uint64_t generation_;
};

// Reads the friend's remote track until it ends: its packets go to the sink as the Driver
// routes them, and the few that were queued before, here; at the end the sink lets go.
boost::asio::awaitable<void> remote_audio_task(webrtc::media_stream::TrackRemotePtr track,
                                               std::shared_ptr<ReaderSink> sink);

}  // namespace zelko::voice::engine

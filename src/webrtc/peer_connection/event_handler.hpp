#pragma once
// How a peer connection reports upward. The Driver calls one callback at a
// time, in the stack's order, and awaits each before the next; while one runs
// the Driver does nothing else, so a callback should post and return.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "stack/event.hpp"
#include "stack/states.hpp"

namespace zelko::webrtc::data_channel {
class DataChannel;
}
namespace zelko::webrtc::media_stream {
class TrackRemoteStaticRtp;
}

namespace zelko::webrtc::peer_connection {

class PeerConnectionEventHandler {
 public:
  virtual ~PeerConnectionEventHandler() = default;

  virtual boost::asio::awaitable<void> on_negotiation_needed() { co_return; }
  virtual boost::asio::awaitable<void> on_ice_candidate(stack::RTCIceCandidate candidate) = 0;
  virtual boost::asio::awaitable<void> on_ice_candidate_error(stack::RTCPeerConnectionIceErrorEvent) {
    co_return;
  }
  virtual boost::asio::awaitable<void> on_signaling_state_change(stack::RTCSignalingState) { co_return; }
  virtual boost::asio::awaitable<void> on_ice_connection_state_change(stack::RTCIceConnectionState state) = 0;
  virtual boost::asio::awaitable<void> on_ice_gathering_state_change(stack::RTCIceGatheringState state) = 0;
  virtual boost::asio::awaitable<void> on_connection_state_change(stack::RTCPeerConnectionState state) = 0;
  // The default drops the channel at once (its later events are dropped too).
  virtual boost::asio::awaitable<void> on_data_channel(std::shared_ptr<data_channel::DataChannel>) {
    co_return;
  }
  virtual boost::asio::awaitable<void> on_track(
      std::shared_ptr<media_stream::TrackRemoteStaticRtp> track) = 0;
};

using EventHandlerPtr = std::shared_ptr<PeerConnectionEventHandler>;

}  // namespace zelko::webrtc::peer_connection

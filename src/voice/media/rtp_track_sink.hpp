#pragma once
// The send thread's view of a friend's local track: a write goes into the connection's
// RTP ring without a lock or a wait, and when the connection's Driver is parked the
// send thread takes it through the stack onto the socket itself, waking nobody. A full
// ring (a connection that stopped taking its packets) drops the packet, counted by the
// connection, so no friend holds up the send thread or the others.
#include <memory>

#include "voice/media/track_writer.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"

namespace zelko::voice::engine {

class RtpTrackSink final : public LocalTrack {
 public:
  explicit RtpTrackSink(std::shared_ptr<webrtc::media_stream::TrackLocalStaticRtp> track)
      : track_(std::move(track)) {}

  Result<void> write_rtp(wire::RtpPacket packet) override { return track_->try_write_rtp(std::move(packet)); }

 private:
  std::shared_ptr<webrtc::media_stream::TrackLocalStaticRtp> track_;
};

}  // namespace zelko::voice::engine

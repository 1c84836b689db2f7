#pragma once
// The send thread's view of a friend's local track: a write goes straight into the
// connection's queue; only when that is full does it run on the engine's runtime, with the
// send thread waiting for it at most a bounded time, so a connection that no longer makes
// progress cannot hold the send thread.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "voice/media/track_writer.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"

namespace zelko::voice::engine {

inline constexpr std::chrono::milliseconds kTrackWriteLimit{500};

class RtpTrackSink final : public LocalTrack {
 public:
  RtpTrackSink(std::shared_ptr<webrtc::media_stream::TrackLocalStaticRtp> track,
               boost::asio::any_io_executor ex)
      : track_(std::move(track)), ex_(std::move(ex)) {}

  Result<void> write_rtp(const wire::RtpPacket& packet) override;

 private:
  std::shared_ptr<webrtc::media_stream::TrackLocalStaticRtp> track_;
  boost::asio::any_io_executor ex_;
};

}  // namespace zelko::voice::engine

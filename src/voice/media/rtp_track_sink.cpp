#include "voice/media/rtp_track_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <future>

namespace zelko::voice::engine {

Result<void> RtpTrackSink::write_rtp(const wire::RtpPacket& packet) {
  // Nearly always there is room: the packet goes straight into the connection's queue.
  if (auto queued = track_->try_write_rtp(packet)) return *queued;
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto answer = done->get_future();
  boost::asio::co_spawn(
      ex_,
      [track = track_, packet, done]() mutable -> boost::asio::awaitable<void> {
        done->set_value(co_await track->write_rtp(std::move(packet)));
      },
      [done](std::exception_ptr failed) {
        if (failed) done->set_value(std::unexpected(Error("track write failed")));
      });
  if (answer.wait_for(kTrackWriteLimit) != std::future_status::ready)
    return std::unexpected(Error("track write timed out"));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The runtime went away with the write still queued.
    return std::unexpected(Error("track write dropped"));
  }
}

}  // namespace zelko::voice::engine

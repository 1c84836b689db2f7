#pragma once
// A friend's remote-track reader as its connection's RTP sink: the Driver hands each
// packet over as it comes out of the stack, so a packet reaches the friend's ring
// without a second task in between. The track's reader task keeps the lifecycle
// (and any packet that was queued before the sink was set).
#include <functional>
#include <memory>
#include <mutex>

#include "voice/media/track_reader.hpp"
#include "webrtc/media_stream/track_remote_static_rtp.hpp"

namespace zelko::voice::engine {

class ReaderSink final : public webrtc::media_stream::RtpSink {
 public:
  ReaderSink(UserId user, std::shared_ptr<RxCounters> counters, std::shared_ptr<reopen::RingSlot> slot,
             std::function<void()> first_audio)
      : reader_(user, std::move(counters), std::move(slot), std::move(first_audio)) {}

  void on_rtp(wire::RtpPacket packet) override;
  // "remote audio track started"
  void started() const { reader_.started(); }
  // "remote audio track ended"; packets that still come are dropped.
  void ended();

 private:
  std::mutex mutex_;  // the Driver's packets against the reader task's end
  TrackReader reader_;
  bool ended_ = false;
};

}  // namespace zelko::voice::engine

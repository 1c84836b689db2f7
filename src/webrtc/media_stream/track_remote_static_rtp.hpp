#pragma once
// The remote track the application reads: lifecycle events, RTP packets and
// RTCP batches that the Driver routes to it, from a bounded queue of 256 the
// Driver fills without waiting. It answers about itself from a copy of the
// stack's description and sends RTCP feedback back through the Driver.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/thread_safety.hpp"
#include "webrtc/media_stream/track_event.hpp"
#include "webrtc/peer_connection/driver_command.hpp"
#include "webrtc/runtime/primitives.hpp"

namespace zelko::webrtc::media_stream {

using TrackEventSender = runtime::Sender<TrackEvent>;
using TrackEventReceiver = runtime::Receiver<TrackEvent>;

// Takes a remote track's RTP packets in place of its queue, called by the Driver as
// each packet comes out of the stack: no hand-over to a reader task per packet.
// It must not wait or block.
class RtpSink {
 public:
  virtual ~RtpSink() = default;
  virtual void on_rtp(wire::RtpPacket packet) = 0;
};
using RtpSinkPtr = std::shared_ptr<RtpSink>;

class TrackRemoteStaticRtp {
 public:
  TrackRemoteStaticRtp(stack::TrackDescription description, peer_connection::CommandSender commands,
                       TrackEventReceiver events, stack::RTCRtpReceiverId receiver_id);

  std::string stream_id() const;
  std::string track_id() const;
  std::string label() const;
  stack::MediaKind kind() const;
  std::optional<std::string> rid(std::uint32_t ssrc) const;
  std::optional<stack::RTCRtpCodecCapability> codec(std::uint32_t ssrc) const;
  std::vector<std::uint32_t> ssrcs() const;
  bool enabled() const;
  void set_enabled(bool enabled);
  bool muted() const;
  void set_muted(bool muted);
  stack::TrackReadyState ready_state() const;
  // Only the record changes: packets keep arriving.
  void stop();
  stack::MediaTrackCapabilities get_capabilities() const;
  stack::MediaTrackConstraints get_constraints() const;
  stack::MediaTrackSettings get_settings() const;
  void apply_constraints(std::optional<stack::MediaTrackConstraints> constraints);
  std::vector<stack::TrackCoding> encodings() const;
  void add_encoding(stack::TrackCoding coding);

  // ReceiverRtcp for this track's receiver, waiting while the Driver's queue is full.
  boost::asio::awaitable<Result<void>> write_rtcp(interceptor::RtcpList packets);
  // The next event; none once the queue has ended (and ever after).
  boost::asio::awaitable<std::optional<TrackEvent>> read();

  // From now on RTP packets go to the sink instead of the queue (none: the queue
  // again); the lifecycle events and RTCP still come through read().
  void set_rtp_sink(RtpSinkPtr sink);
  // The Driver's delivery: true when a sink took the packet, false (the packet
  // untouched) when there is none.
  bool deliver_rtp(wire::RtpPacket& packet);

  stack::RTCRtpReceiverId receiver_id() const { return receiver_id_; }

 private:
  template <class F>
  auto with_record(F&& f) const {
    MutexLock lock(record_mutex_);
    return f(record_);
  }

  // A leaf of the connection's order (shared.hpp), taken under the remote tracks at most.
  mutable Mutex record_mutex_;
  stack::TrackDescription record_ GUARDED_BY(record_mutex_);
  // A leaf like the record; held while the sink runs, so a sink that is replaced
  // gets no packet after set_rtp_sink returns.
  Mutex sink_mutex_;
  RtpSinkPtr sink_ GUARDED_BY(sink_mutex_);
  peer_connection::CommandSender commands_;
  TrackEventReceiver events_;
  stack::RTCRtpReceiverId receiver_id_;
};

using TrackRemotePtr = std::shared_ptr<TrackRemoteStaticRtp>;

}  // namespace zelko::webrtc::media_stream

#pragma once
// The local-track interface: what a sender needs of the track it sends. The
// accessors read the track's own copy of the stack's description; once a
// sender has bound the track, write_rtp and write_rtcp become commands on that
// connection's Driver queue.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "interceptor/interceptor.hpp"
#include "stack/track.hpp"
#include "webrtc/media_stream/rtp_outbox.hpp"
#include "webrtc/peer_connection/driver_command.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::webrtc::media_stream {

inline constexpr std::string_view kNotBound = "track is not binding yet";
inline constexpr std::size_t kRtcpQueue = 256;

// What a sender gives the track it starts sending.
struct TrackBinding {
  stack::RTCRtpSendParameters parameters;  // kept whole, never read here
  peer_connection::CommandSender commands;
  stack::RTCRtpSenderId sender_id;
  // The connection's RTP ring, for writes that must never wait; none: they use the commands.
  RtpOutboxPtr outbox = {};
};

// The RTCP lists the Driver routes to the track. Nothing is queued until the
// application first asks to read, so an unread queue never fills.
struct RtcpInbox {
  runtime::Receiver<interceptor::RtcpList> queue;
  std::shared_ptr<std::atomic<bool>> wanted;
};

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;

  virtual std::string stream_id() const = 0;
  virtual std::string track_id() const = 0;
  virtual std::string label() const = 0;
  virtual stack::MediaKind kind() const = 0;
  virtual std::optional<std::string> rid(std::uint32_t ssrc) const = 0;
  virtual std::optional<stack::RTCRtpCodecCapability> codec(std::uint32_t ssrc) const = 0;
  virtual std::vector<std::uint32_t> ssrcs() const = 0;
  virtual bool enabled() const = 0;
  virtual void set_enabled(bool enabled) = 0;
  virtual bool muted() const = 0;
  virtual void set_muted(bool muted) = 0;
  virtual stack::TrackReadyState ready_state() const = 0;
  virtual void stop() = 0;
  virtual stack::MediaTrackCapabilities get_capabilities() const = 0;
  virtual stack::MediaTrackConstraints get_constraints() const = 0;
  virtual stack::MediaTrackSettings get_settings() const = 0;
  virtual void apply_constraints(std::optional<stack::MediaTrackConstraints> constraints) = 0;
  virtual std::vector<stack::TrackCoding> codings() const = 0;
  virtual void add_coding(stack::TrackCoding coding) = 0;
  virtual stack::TrackDescription description() const = 0;

  virtual void bind(TrackBinding binding, RtcpInbox rtcp) = 0;
  virtual void unbind() = 0;
  // Success means queued for the Driver; the packet is forwarded unchanged.
  virtual boost::asio::awaitable<Result<void>> write_rtp(wire::RtpPacket packet) = 0;
  virtual boost::asio::awaitable<Result<void>> write_rtcp(interceptor::RtcpList packets) = 0;
  // The next RTCP list for this track; none when unbound or the queue ended.
  virtual boost::asio::awaitable<std::optional<interceptor::RtcpList>> read_rtcp() = 0;
};

using TrackLocalPtr = std::shared_ptr<TrackLocal>;

}  // namespace zelko::webrtc::media_stream

#pragma once
// The local track the application writes finished RTP packets to. Clones of
// the handle share one description, one binding and one RTCP inbox, each
// behind its own short lock (never two at once, never across a wait).
#include <memory>
#include <mutex>

#include "base/thread_safety.hpp"
#include "webrtc/media_stream/track_local.hpp"

namespace zelko::webrtc::media_stream {

class TrackLocalStaticRtp final : public TrackLocal {
 public:
  explicit TrackLocalStaticRtp(stack::TrackDescription description);
  static std::shared_ptr<TrackLocalStaticRtp> create(stack::TrackDescription description) {
    return std::make_shared<TrackLocalStaticRtp>(std::move(description));
  }

  std::string stream_id() const override;
  std::string track_id() const override;
  std::string label() const override;
  stack::MediaKind kind() const override;
  std::optional<std::string> rid(std::uint32_t ssrc) const override;
  std::optional<stack::RTCRtpCodecCapability> codec(std::uint32_t ssrc) const override;
  std::vector<std::uint32_t> ssrcs() const override;
  bool enabled() const override;
  void set_enabled(bool enabled) override;
  bool muted() const override;
  void set_muted(bool muted) override;
  stack::TrackReadyState ready_state() const override;
  void stop() override;
  stack::MediaTrackCapabilities get_capabilities() const override;
  stack::MediaTrackConstraints get_constraints() const override;
  stack::MediaTrackSettings get_settings() const override;
  void apply_constraints(std::optional<stack::MediaTrackConstraints> constraints) override;
  std::vector<stack::TrackCoding> codings() const override;
  void add_coding(stack::TrackCoding coding) override;
  stack::TrackDescription description() const override;

  void bind(TrackBinding binding, RtcpInbox rtcp) override;
  void unbind() override;
  boost::asio::awaitable<Result<void>> write_rtp(wire::RtpPacket packet) override;
  // The same without waiting, from any thread, through the connection's RTP ring: a
  // full ring drops the packet (counted there) and says so. A writer uses either
  // this or write_rtp, since the two paths keep no order between them.
  Result<void> try_write_rtp(wire::RtpPacket packet);
  boost::asio::awaitable<Result<void>> write_rtcp(interceptor::RtcpList packets) override;
  boost::asio::awaitable<std::optional<interceptor::RtcpList>> read_rtcp() override;

 private:
  // The sender's queue handle and id, copied out of the binding cell.
  std::optional<std::pair<peer_connection::CommandSender, stack::RTCRtpSenderId>> bound() const;

  template <class F>
  auto with_description(F&& f) const {
    MutexLock lock(description_mutex_);
    return f(description_);
  }

  // Leaves of the connection's order (shared.hpp): taken under the stack, a sender
  // cell or the local tracks, and nothing is taken while one is held.
  mutable Mutex description_mutex_;
  stack::TrackDescription description_ GUARDED_BY(description_mutex_);
  mutable Mutex binding_mutex_;
  std::optional<TrackBinding> binding_ GUARDED_BY(binding_mutex_);
  mutable Mutex rtcp_mutex_;
  std::shared_ptr<RtcpInbox> rtcp_ GUARDED_BY(rtcp_mutex_);
};

}  // namespace zelko::webrtc::media_stream

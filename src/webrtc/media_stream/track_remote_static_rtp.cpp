/*
 * Answers for a remote track from a locked copy of its description, carries RTCP feedback out and
 * brings events and packets in. Getters copy a field out under record_mutex_, and setters change
 * that copy without telling the stack or the Driver. Outgoing RTCP becomes a command for the
 * Driver, tagged with the receiver id. Incoming packets reach deliver_rtp(), which gives them to
 * the sink if one is set; read() takes events from the queue. The record and the sink have
 * separate mutexes, and no method here takes both.
 */
#include "webrtc/media_stream/track_remote_static_rtp.hpp"

namespace zelko::webrtc::media_stream {

TrackRemoteStaticRtp::TrackRemoteStaticRtp(stack::TrackDescription description,
                                           peer_connection::CommandSender commands, TrackEventReceiver events,
                                           stack::RTCRtpReceiverId receiver_id)
    : record_(std::move(description)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      receiver_id_(receiver_id) {}

std::string TrackRemoteStaticRtp::stream_id() const {
  return with_record([](const auto& r) { return r.stream_id; });
}
std::string TrackRemoteStaticRtp::track_id() const {
  return with_record([](const auto& r) { return r.track_id; });
}
std::string TrackRemoteStaticRtp::label() const {
  return with_record([](const auto& r) { return r.label; });
}
stack::MediaKind TrackRemoteStaticRtp::kind() const {
  return with_record([](const auto& r) { return r.kind; });
}
std::vector<std::uint32_t> TrackRemoteStaticRtp::ssrcs() const {
  return with_record([](const auto& r) { return r.ssrcs(); });
}
bool TrackRemoteStaticRtp::enabled() const {
  return with_record([](const auto& r) { return r.enabled; });
}
bool TrackRemoteStaticRtp::muted() const {
  return with_record([](const auto& r) { return r.muted; });
}
stack::TrackReadyState TrackRemoteStaticRtp::ready_state() const {
  return with_record([](const auto& r) { return r.ready_state; });
}
stack::MediaTrackCapabilities TrackRemoteStaticRtp::get_capabilities() const {
  return with_record([](const auto& r) { return r.capabilities; });
}
stack::MediaTrackConstraints TrackRemoteStaticRtp::get_constraints() const {
  return with_record([](const auto& r) { return r.constraints; });
}
stack::MediaTrackSettings TrackRemoteStaticRtp::get_settings() const {
  return with_record([](const auto& r) { return r.settings; });
}
std::vector<stack::TrackCoding> TrackRemoteStaticRtp::encodings() const {
  return with_record([](const auto& r) { return r.codings; });
}

// An entry with the right ssrc but an empty rid is passed over and the search goes on, so a later
// entry with the same ssrc can still answer.
std::optional<std::string> TrackRemoteStaticRtp::rid(std::uint32_t ssrc) const {
  MutexLock lock(record_mutex_);
  for (const auto& c : record_.codings) {
    if (c.ssrc == ssrc && !c.rid.empty()) return c.rid;
  }
  return std::nullopt;
}

// Same search as rid(), with a non-empty MIME type as the sign that the entry's codec is filled
// in.
std::optional<stack::RTCRtpCodecCapability> TrackRemoteStaticRtp::codec(std::uint32_t ssrc) const {
  MutexLock lock(record_mutex_);
  for (const auto& c : record_.codings) {
    if (c.ssrc == ssrc && !c.codec.mime_type.empty()) return c.codec;
  }
  return std::nullopt;
}

void TrackRemoteStaticRtp::set_enabled(bool enabled) {
  MutexLock lock(record_mutex_);
  record_.enabled = enabled;
}
void TrackRemoteStaticRtp::set_muted(bool muted) {
  MutexLock lock(record_mutex_);
  record_.muted = muted;
}
// No method here sets the state back. Afterwards apply_constraints() does nothing, while enabled
// and muted can still be changed.
void TrackRemoteStaticRtp::stop() {
  MutexLock lock(record_mutex_);
  record_.ready_state = stack::TrackReadyState::Ended;
}
void TrackRemoteStaticRtp::apply_constraints(std::optional<stack::MediaTrackConstraints> constraints) {
  if (!constraints) return;
  MutexLock lock(record_mutex_);
  // Checked under the same lock as the write, so a stop() on another thread cannot slip in
  // between.
  if (record_.ready_state == stack::TrackReadyState::Ended) return;
  record_.constraints = std::move(*constraints);
}
void TrackRemoteStaticRtp::add_encoding(stack::TrackCoding coding) {
  MutexLock lock(record_mutex_);
  // Duplicates are not looked for: with two filled entries for one ssrc, rid() and codec() answer
  // from the older.
  record_.codings.push_back(std::move(coding));
}

boost::asio::awaitable<Result<void>> TrackRemoteStaticRtp::write_rtcp(interceptor::RtcpList packets) {
  peer_connection::DriverCommand command =
      peer_connection::command::ReceiverRtcp{receiver_id_, std::move(packets)};
  co_return co_await peer_connection::send_command(commands_, std::move(command));
}

boost::asio::awaitable<std::optional<TrackEvent>> TrackRemoteStaticRtp::read() { return events_.recv(); }

void TrackRemoteStaticRtp::set_rtp_sink(RtpSinkPtr sink) {
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference,
  // the old sink's destructor runs without sink_mutex_ held.
  RtpSinkPtr old;
  MutexLock lock(sink_mutex_);
  old = std::exchange(sink_, std::move(sink));
}

bool TrackRemoteStaticRtp::deliver_rtp(wire::RtpPacket& packet) {
  MutexLock lock(sink_mutex_);
  if (!sink_) return false;
  // Runs with sink_mutex_ held, so on_rtp() must not call set_rtp_sink() on this track: it would
  // lock the same mutex again.
  sink_->on_rtp(std::move(packet));
  return true;
}

}  // namespace zelko::webrtc::media_stream

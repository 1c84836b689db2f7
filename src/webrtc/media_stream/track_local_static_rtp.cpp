/*
 * Keeps a local track's description and, while a sender has it bound, the route to that
 * connection's Driver. The description, the binding and the RTCP inbox each have their own mutex,
 * and the methods here that lock one release it before taking another or awaiting. bind must come
 * before writes and reads: without it writes fail with kNotBound and read_rtcp yields none. RTP
 * leaves either through the awaited command queue or, with try_write_rtp, through the ring without
 * waiting.
 */
#include "webrtc/media_stream/track_local_static_rtp.hpp"

namespace zelko::webrtc::media_stream {

using peer_connection::DriverCommand;

TrackLocalStaticRtp::TrackLocalStaticRtp(stack::TrackDescription description)
    : description_(std::move(description)) {}

// The lambda returns by value, so the caller gets a copy that later changes to the description do
// not touch. The other plain accessors work the same way.
std::string TrackLocalStaticRtp::stream_id() const {
  return with_description([](auto& d) { return d.stream_id; });
}
std::string TrackLocalStaticRtp::track_id() const {
  return with_description([](auto& d) { return d.track_id; });
}
std::string TrackLocalStaticRtp::label() const {
  return with_description([](auto& d) { return d.label; });
}
stack::MediaKind TrackLocalStaticRtp::kind() const {
  return with_description([](auto& d) { return d.kind; });
}

std::optional<std::string> TrackLocalStaticRtp::rid(std::uint32_t ssrc) const {
  // The return type is spelled out because the lambda returns both a string and nullopt, which
  // could not be deduced to one type. A coding with the right SSRC but an empty rid is passed over
  // and the search goes on.
  return with_description([ssrc](auto& d) -> std::optional<std::string> {
    for (const auto& c : d.codings) {
      if (c.ssrc == ssrc && !c.rid.empty()) return c.rid;
    }
    return std::nullopt;
  });
}

// The first coding with this SSRC and a non-empty MIME type wins.
std::optional<stack::RTCRtpCodecCapability> TrackLocalStaticRtp::codec(std::uint32_t ssrc) const {
  return with_description([ssrc](auto& d) -> std::optional<stack::RTCRtpCodecCapability> {
    for (const auto& c : d.codings) {
      if (c.ssrc == ssrc && !c.codec.mime_type.empty()) return c.codec;
    }
    return std::nullopt;
  });
}

std::vector<std::uint32_t> TrackLocalStaticRtp::ssrcs() const {
  return with_description([](auto& d) { return d.ssrcs(); });
}
bool TrackLocalStaticRtp::enabled() const {
  return with_description([](auto& d) { return d.enabled; });
}
// Changes the description only; the write methods here do not read the flag, so packets are still
// queued while it is false.
void TrackLocalStaticRtp::set_enabled(bool enabled) {
  MutexLock lock(description_mutex_);
  description_.enabled = enabled;
}
bool TrackLocalStaticRtp::muted() const {
  return with_description([](auto& d) { return d.muted; });
}
void TrackLocalStaticRtp::set_muted(bool muted) {
  MutexLock lock(description_mutex_);
  description_.muted = muted;
}
stack::TrackReadyState TrackLocalStaticRtp::ready_state() const {
  return with_description([](auto& d) { return d.ready_state; });
}
// Leaves the binding in place, so writes still go out. What changes here is that apply_constraints
// has no effect from now on.
void TrackLocalStaticRtp::stop() {
  MutexLock lock(description_mutex_);
  description_.ready_state = stack::TrackReadyState::Ended;
}
stack::MediaTrackCapabilities TrackLocalStaticRtp::get_capabilities() const {
  return with_description([](auto& d) { return d.capabilities; });
}
stack::MediaTrackConstraints TrackLocalStaticRtp::get_constraints() const {
  return with_description([](auto& d) { return d.constraints; });
}
stack::MediaTrackSettings TrackLocalStaticRtp::get_settings() const {
  return with_description([](auto& d) { return d.settings; });
}

void TrackLocalStaticRtp::apply_constraints(std::optional<stack::MediaTrackConstraints> constraints) {
  if (!constraints) return;
  MutexLock lock(description_mutex_);
  // Checked under the same lock as the assignment, so a stop cannot slip in between the two.
  if (description_.ready_state == stack::TrackReadyState::Ended) return;
  description_.constraints = std::move(*constraints);
}

std::vector<stack::TrackCoding> TrackLocalStaticRtp::codings() const {
  return with_description([](auto& d) { return d.codings; });
}
// Duplicates are not looked for. A second coding with the same SSRC shows in rid or codec only if
// the earlier one lacks the rid or MIME type.
void TrackLocalStaticRtp::add_coding(stack::TrackCoding coding) {
  MutexLock lock(description_mutex_);
  description_.codings.push_back(std::move(coding));
}
stack::TrackDescription TrackLocalStaticRtp::description() const {
  return with_description([](auto& d) { return d; });
}

// The old binding and inbox are moved into locals and destroyed when the function returns, after
// both locks are released, so their destructors never run under them. The two swaps are separate
// steps: a call in between may write through the new binding and still read from the old inbox.
void TrackLocalStaticRtp::bind(TrackBinding binding, RtcpInbox rtcp) {
  std::optional<TrackBinding> old_binding;
  {
    MutexLock lock(binding_mutex_);
    old_binding = std::exchange(binding_, std::move(binding));
  }
  std::shared_ptr<RtcpInbox> old_inbox;
  {
    MutexLock lock(rtcp_mutex_);
    old_inbox = std::exchange(rtcp_, std::make_shared<RtcpInbox>(std::move(rtcp)));
  }
}

// Stops new calls only. A write that has already copied its target goes on with it, and a read in
// progress keeps its inbox alive through its own shared pointer.
void TrackLocalStaticRtp::unbind() {
  std::optional<TrackBinding> old_binding;
  {
    MutexLock lock(binding_mutex_);
    old_binding = std::exchange(binding_, std::nullopt);
  }
  std::shared_ptr<RtcpInbox> old_inbox;
  {
    MutexLock lock(rtcp_mutex_);
    old_inbox = std::exchange(rtcp_, nullptr);
  }
}

// Hands out copies so that the writers can await the command queue without holding the mutex
// across a suspension.
std::optional<std::pair<peer_connection::CommandSender, stack::RTCRtpSenderId>> TrackLocalStaticRtp::bound()
    const {
  MutexLock lock(binding_mutex_);
  if (!binding_) return std::nullopt;
  return std::pair{binding_->commands, binding_->sender_id};
}

boost::asio::awaitable<Result<void>> TrackLocalStaticRtp::write_rtp(wire::RtpPacket packet) {
  auto target = bound();
  if (!target) co_return std::unexpected(Error(std::string(kNotBound)));
  DriverCommand command = peer_connection::command::SenderRtp{target->second, std::move(packet)};
  co_return co_await peer_connection::send_command(target->first, std::move(command));
}

Result<void> TrackLocalStaticRtp::try_write_rtp(wire::RtpPacket packet) {
  RtpOutboxPtr outbox;
  stack::RTCRtpSenderId id;
  {
    MutexLock lock(binding_mutex_);
    if (!binding_) return std::unexpected(Error(std::string(kNotBound)));
    id = binding_->sender_id;
    // The ring is copied out and pushed to after the lock is released, because push may run the
    // Driver's whole send step on this thread, and bind, unbind and other writers would wait for
    // it.
    outbox = binding_->outbox;
    if (!outbox) {
      // A binding made without a ring: the command queue, still without waiting.
      auto refused = binding_->commands.try_send(peer_connection::command::SenderRtp{id, std::move(packet)});
      if (!refused) return {};
      if (refused->first == TrySendError::Full)
        return std::unexpected(Error(std::string(try_send_error_text(TrySendError::Full))));
      // The refused command comes back in the pair, and the error text is made from it.
      return std::unexpected(Error(peer_connection::send_error_text(refused->second)));
    }
  }
  switch (outbox->push(id, packet)) {
    case RtpOutbox::Push::Queued:
      return {};
    case RtpOutbox::Push::Full:
      return std::unexpected(Error(std::string(try_send_error_text(TrySendError::Full))));
    case RtpOutbox::Push::Closed:
      break;
  }
  // The packet is still intact here, since push moves it only once it has won a cell and Closed
  // returns before that.
  return std::unexpected(
      Error(peer_connection::send_error_text(peer_connection::command::SenderRtp{id, std::move(packet)})));
}

boost::asio::awaitable<Result<void>> TrackLocalStaticRtp::write_rtcp(interceptor::RtcpList packets) {
  auto target = bound();
  if (!target) co_return std::unexpected(Error(std::string(kNotBound)));
  DriverCommand command = peer_connection::command::SenderRtcp{target->second, std::move(packets)};
  co_return co_await peer_connection::send_command(target->first, std::move(command));
}

boost::asio::awaitable<std::optional<interceptor::RtcpList>> TrackLocalStaticRtp::read_rtcp() {
  std::shared_ptr<RtcpInbox> inbox;
  {
    // The local shared pointer keeps the queue alive during the wait below, even if unbind or a
    // new bind replaces the inbox meanwhile.
    MutexLock lock(rtcp_mutex_);
    inbox = rtcp_;
  }
  if (!inbox) co_return std::nullopt;
  // Set before the wait, since lists are queued only once this flag is true; a first read that
  // waited without it would get nothing. Relaxed order is enough for a flag that publishes no
  // other data.
  inbox->wanted->store(true, std::memory_order_relaxed);
  co_return co_await inbox->queue.recv();
}

}  // namespace zelko::webrtc::media_stream

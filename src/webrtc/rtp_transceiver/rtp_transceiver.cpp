/*
 * Reads and changes one transceiver through its index, and swaps the sender and receiver objects
 * attached to it. Stack operations go through checked(), which tests the index within the same
 * with_stack call that uses it. The sender and receiver sit in cells with their own mutexes,
 * entered only after the stack has been left. Installing a sender also rewires its track: the old
 * track is unlisted and unbound before the new one is listed and bound.
 */
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace zelko::webrtc::rtp_transceiver {

using peer_connection::TransceiverPort;

// The index test is what lets mid(), direction() and current_direction() dereference the looked-up
// transceiver without a null check. With three transceivers, index 2 passes and index 3 gives the
// error.
template <class F>
auto RtpTransceiver::checked(F&& f) const -> std::invoke_result_t<F, TransceiverPort&> {
  auto shared = shared_.lock();
  if (!shared) return std::unexpected(Error(std::string(peer_connection::kConnectionClosed)));
  return shared->with_stack([&](TransceiverPort& s) -> std::invoke_result_t<F, TransceiverPort&> {
    if (index_ >= s.transceiver_count())
      return std::unexpected(Error(std::string(stack::kTransceiverNotExisted)));
    return f(s);
  });
}

Result<std::optional<std::string>> RtpTransceiver::mid() const {
  return checked(
      [&](TransceiverPort& s) -> Result<std::optional<std::string>> { return s.transceiver(index_)->mid; });
}

Result<RtpSenderPtr> RtpTransceiver::sender() const {
  // An empty query used just for its checks. It finishes, and leaves the stack, before the cell's
  // mutex is taken, so the two locks are not nested.
  auto exists = checked([](TransceiverPort&) -> Result<void> { return {}; });
  if (!exists) return std::unexpected(exists.error());
  MutexLock lock(sender_mutex_);
  return sender_;
}

Result<RtpReceiverPtr> RtpTransceiver::receiver() const {
  auto exists = checked([](TransceiverPort&) -> Result<void> { return {}; });
  if (!exists) return std::unexpected(exists.error());
  MutexLock lock(receiver_mutex_);
  return receiver_;
}

Result<stack::RTCRtpTransceiverDirection> RtpTransceiver::direction() const {
  return checked([&](TransceiverPort& s) -> Result<stack::RTCRtpTransceiverDirection> {
    return s.transceiver(index_)->direction;
  });
}

Result<void> RtpTransceiver::set_direction(stack::RTCRtpTransceiverDirection direction) const {
  return checked([&](TransceiverPort& s) { return s.set_direction(index_, direction); });
}

Result<stack::RTCRtpTransceiverDirection> RtpTransceiver::current_direction() const {
  return checked([&](TransceiverPort& s) -> Result<stack::RTCRtpTransceiverDirection> {
    return s.transceiver(index_)->current_direction;
  });
}

Result<void> RtpTransceiver::stop() const {
  return checked([&](TransceiverPort& s) { return s.stop_transceiver(index_); });
}

Result<void> RtpTransceiver::set_codec_preferences(std::vector<stack::RTCRtpCodecParameters> codecs) const {
  return checked([&](TransceiverPort& s) { return s.set_codec_preferences(index_, std::move(codecs)); });
}

Result<void> RtpTransceiver::set_sender(RtpSenderPtr sender) {
  auto shared = shared_.lock();
  if (!shared) return std::unexpected(Error(std::string(peer_connection::kConnectionClosed)));
  std::optional<stack::RTCRtpSendParameters> parameters;
  if (sender) {
    // Reading the parameters enters the stack, so it has to happen before sender_mutex_ is taken.
    // A failure here also returns before anything has changed, leaving the old sender installed
    // and bound.
    auto p = sender->get_parameters();
    if (!p) return std::unexpected(p.error());
    parameters = std::move(*p);
  }
  MutexLock cell(sender_mutex_);
  // The cell is emptied first and filled at the very end; sender_mutex_ is held throughout, so
  // sender() cannot observe the gap.
  RtpSenderPtr old = std::exchange(sender_, nullptr);
  if (old && old->track()) {
    std::optional<peer_connection::LocalRtcpSink> gone;  // its queue closes outside the lock
    {
      MutexLock lock(shared->local_tracks_mutex);
      // Entries are keyed by track id. Removing the old one before adding the new one matters when
      // both senders share a track: the other order would delete the fresh entry and unbind the
      // track again.
      if (auto it = shared->local_tracks.find(old->track()->track_id()); it != shared->local_tracks.end()) {
        gone.emplace(std::move(it->second));
        shared->local_tracks.erase(it);
      }
    }
    old->track()->unbind();
  }
  if (sender && sender->track()) {
    const auto& track = sender->track();
    auto [tx, rx] = bounded_channel<interceptor::RtcpList>(media_stream::kRtcpQueue);
    // One flag with two holders: the sink in the map and the inbox given to the track both point
    // to it.
    auto wanted = std::make_shared<std::atomic<bool>>(false);
    {
      MutexLock lock(shared->local_tracks_mutex);
      // Once the connection is closed no sink is listed, and the sending end of the queue is
      // dropped with this function. The track is still bound below. An entry already stored under
      // the same id is replaced.
      if (!shared->closed.load()) {
        shared->local_tracks.insert_or_assign(track->track_id(),
                                              peer_connection::LocalRtcpSink{std::move(tx), wanted});
      }
    }
    // The parameters are certain to be present, since a non-null sender either filled them above
    // or caused an early return.
    track->bind(media_stream::TrackBinding{std::move(*parameters), shared->commands, sender->id(),
                                           shared->rtp_outbox},
                media_stream::RtcpInbox{std::move(rx), std::move(wanted)});
  }
  sender_ = std::move(sender);
  return {};
}

// Works without the connection: neither the weak pointer nor the index is checked, so it cannot
// fail.
void RtpTransceiver::set_receiver(RtpReceiverPtr receiver) {
  MutexLock lock(receiver_mutex_);
  receiver_ = std::move(receiver);
}

}  // namespace zelko::webrtc::rtp_transceiver

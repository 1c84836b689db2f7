// Transceivers, senders and receivers as the stack offers them: the media
// streams change, and a change that needs it asks for negotiation.
#include <fmt/format.h>

#include "stack/stack_impl.hpp"

namespace zelko::stack {

namespace {

// The change was made; negotiation follows when it asks for it.
template <class Request>
Result<void> renegotiate_if(Result<bool> changed, Request&& request) {
  if (!changed) return std::unexpected(changed.error());
  if (*changed) request();
  return {};
}

}  // namespace

// Counts stopped transceivers too if the media side still lists them, since no state is checked
// here.
std::size_t Stack::transceiver_count() const { return impl_->media->transceivers().size(); }

// Null for an index past the end. The pointer refers to the stack's own record, so look it up
// again after an operation instead of keeping it.
const TransceiverState* Stack::transceiver(std::size_t index) const {
  const auto& all = impl_->media->transceivers();
  return index < all.size() ? &all[index] : nullptr;
}

// Tries three outcomes in order: an error for a track already added, an existing transceiver that
// can be reused, and only then a new one. The duplicate test has to come first, or the same track
// could end up on two senders.
Result<RTCRtpSenderId> Stack::add_track(TrackDescription track) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return std::unexpected(r.error());
  if (track.kind != MediaKind::Audio && track.kind != MediaKind::Video)
    return fail("track of an unknown media kind");
  for (const auto& t : s.media->transceivers()) {
    // A sender whose track was removed has no id to compare, and a stopped transceiver no longer
    // holds its track's id, so the same track can be added again after a stop.
    if (t.sender && t.sender->track && t.sender->track->track_id == track.track_id && !t.stopped)
      return fail(fmt::format("track {} is already added", track.track_id));
  }
  if (auto reused = s.media->reuse_for(track)) {
    s.request_negotiation();
    // A sender id is the index of its transceiver, which is why the sender operations below pass
    // sender.index straight on.
    return RTCRtpSenderId{*reused};
  }
  // Copied before the call, because arguments are evaluated in no fixed order and the track is
  // moved in the same list.
  auto kind = track.kind;
  auto index = s.add_transceiver(kind, RTCRtpTransceiverDirection::Sendrecv, std::move(track), {});
  if (!index) return std::unexpected(index.error());
  return RTCRtpSenderId{*index};
}

// Looks for no transceiver to reuse, unlike add_track, and takes direction and stream ids from
// init where add_track uses Sendrecv and no streams.
Result<std::size_t> Stack::add_transceiver_from_track(TrackDescription track, RTCRtpTransceiverInit init) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  auto kind = track.kind;
  return impl_->add_transceiver(kind, init.direction, std::move(track), std::move(init.stream_ids));
}

Result<std::size_t> Stack::add_transceiver_from_kind(MediaKind kind, RTCRtpTransceiverInit init) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return std::unexpected(r.error());
  auto index = s.media->add_transceiver_of_kind(kind, std::move(init));
  // A refused kind or init changes nothing that would need an offer, so negotiation is requested
  // only on success.
  if (index) s.request_negotiation();
  return index;
}

// A failed call asks for no negotiation, and a successful one does so only when the media side
// reports true.
Result<void> Stack::remove_track(RTCRtpSenderId sender) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  return renegotiate_if(s.media->remove_track(sender.index), [&] { s.request_negotiation(); });
}

Result<void> Stack::set_direction(std::size_t index, RTCRtpTransceiverDirection direction) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  return renegotiate_if(s.media->set_direction(index, direction), [&] { s.request_negotiation(); });
}

Result<void> Stack::stop_transceiver(std::size_t index) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  return renegotiate_if(s.media->stop(index, s.events), [&] { s.request_negotiation(); });
}

// Asks for no negotiation itself, unlike set_direction.
Result<void> Stack::set_codec_preferences(std::size_t index, std::vector<RTCRtpCodecParameters> codecs) {
  if (auto r = impl_->check_open(); !r) return r;
  return impl_->media->set_codec_preferences(index, std::move(codecs));
}

bool Stack::has_sender(RTCRtpSenderId sender) const { return impl_->media->has_sender(sender.index); }

bool Stack::has_receiver(RTCRtpReceiverId receiver) const {
  return impl_->media->has_receiver(receiver.index);
}

std::optional<RTCRtpCapabilities> Stack::get_capabilities(MediaKind kind) const {
  // Unspecified names no codec set, so the engine is not asked.
  if (kind == MediaKind::Unspecified) return std::nullopt;
  return impl_->media->engine().capabilities(kind);
}

// The queries here and below skip check_open, so only the media side decides what they answer
// after a close.
Result<RTCRtpSendParameters> Stack::get_send_parameters(RTCRtpSenderId sender) const {
  return impl_->media->send_parameters(sender.index);
}

Result<void> Stack::set_send_parameters(RTCRtpSenderId sender, RTCRtpSendParameters parameters) {
  if (auto r = impl_->check_open(); !r) return r;
  auto current = get_send_parameters(sender);
  if (!current) return std::unexpected(current.error());
  if (parameters.transaction_id != current->transaction_id) return fail("send parameters are stale");
  if (parameters.rtp_parameters.codecs != current->rtp_parameters.codecs)
    return fail("send parameters may not change the codecs");
  if (parameters.encodings.size() != current->encodings.size())
    return fail("send parameters may not change the number of encodings");
  return {};
}

// An absent track is passed on as it is, and no negotiation is requested in either case.
Result<void> Stack::replace_track(RTCRtpSenderId sender, std::optional<TrackDescription> track) {
  if (auto r = impl_->check_open(); !r) return r;
  return impl_->media->replace_track(sender.index, std::move(track));
}

Result<void> Stack::set_streams(RTCRtpSenderId sender, std::vector<std::string> stream_ids) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  if (auto r = s.media->set_streams(sender.index, std::move(stream_ids)); !r) return r;
  // Requested after every successful call, even when the ids are the same as before, since
  // set_streams reports no "changed" flag.
  s.request_negotiation();
  return {};
}

Result<RTCRtpReceiveParameters> Stack::get_receive_parameters(RTCRtpReceiverId receiver) const {
  return impl_->media->receive_parameters(receiver.index);
}

Result<std::vector<RTCRtpContributingSource>> Stack::get_contributing_sources(
    RTCRtpReceiverId receiver) const {
  return impl_->media->contributing_sources(receiver.index);
}

Result<std::vector<RTCRtpSynchronizationSource>> Stack::get_synchronization_sources(
    RTCRtpReceiverId receiver) const {
  return impl_->media->synchronization_sources(receiver.index);
}

}  // namespace zelko::stack

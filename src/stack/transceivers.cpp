// Transceivers, senders and receivers: adding, directions, stopping, codec
// preferences and parameters.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "stack/stack_impl.hpp"

namespace zelko::stack {

// --- transceivers ------------------------------------------------------------

std::size_t Stack::transceiver_count() const { return impl_->transceivers.size(); }

const TransceiverState* Stack::transceiver(std::size_t index) const {
  return index < impl_->transceivers.size() ? &impl_->transceivers[index] : nullptr;
}

Result<RTCRtpSenderId> Stack::add_track(TrackDescription track) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  if (track.kind != MediaKind::Audio && track.kind != MediaKind::Video)
    return fail("track of an unknown media kind");
  for (const auto& t : impl_->transceivers) {
    if (t.sender && t.sender->track && t.sender->track->track_id == track.track_id && !t.stopped)
      return fail(fmt::format("track {} is already added", track.track_id));
  }
  // Reuse a transceiver of the kind that never sent, as a remote offer makes them.
  for (std::size_t i = 0; i < impl_->transceivers.size(); ++i) {
    auto& t = impl_->transceivers[i];
    if (t.kind != track.kind || t.stopped || !t.sender || t.sender->track || has_send(t.current_direction) ||
        t.sender->packets_sent > 0)
      continue;
    auto ssrcs = track.ssrcs();
    if (!ssrcs.empty() && !impl_->local_streams.contains(ssrcs.front())) t.sender->ssrc = ssrcs.front();
    if (t.sender->stream_ids.empty() && !track.stream_id.empty())
      t.sender->stream_ids.push_back(track.stream_id);
    t.sender->track = std::move(track);
    t.direction = make_direction(true, has_recv(t.direction));
    impl_->request_negotiation();
    return RTCRtpSenderId{i};
  }
  auto kind = track.kind;
  auto index = impl_->add_transceiver(kind, RTCRtpTransceiverDirection::Sendrecv, std::move(track), {});
  if (!index) return std::unexpected(index.error());
  return RTCRtpSenderId{*index};
}

Result<std::size_t> Stack::add_transceiver_from_track(TrackDescription track, RTCRtpTransceiverInit init) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  auto kind = track.kind;
  return impl_->add_transceiver(kind, init.direction, std::move(track), std::move(init.stream_ids));
}

Result<std::size_t> Stack::add_transceiver_from_kind(MediaKind kind, RTCRtpTransceiverInit init) {
  if (auto r = impl_->check_open(); !r) return std::unexpected(r.error());
  std::optional<TrackDescription> track;
  if (has_send(init.direction)) {
    // A sending transceiver gets a track of its own, with our first codec of the kind.
    auto id = impl_->random_text(16);
    if (!id) return std::unexpected(id.error());
    std::vector<TrackCoding> codings;
    const auto& codecs = impl_->media_engine.codecs(kind);
    TrackCoding coding;
    if (!codecs.empty()) coding.codec = codecs.front().capability;
    codings.push_back(std::move(coding));
    std::string stream = init.stream_ids.empty() ? *id : init.stream_ids.front();
    track = TrackDescription::make(stream, *id, std::string(display_text(kind)), kind, std::move(codings));
  }
  const bool sends = track.has_value();
  auto index = impl_->add_transceiver(kind, init.direction, std::move(track), std::move(init.stream_ids));
  if (index && sends) {
    auto& t = impl_->transceivers[*index];
    t.sender->track->codings.front().ssrc = t.sender->ssrc;
  }
  return index;
}

Result<void> Stack::remove_track(RTCRtpSenderId sender) {
  if (auto r = impl_->check_open(); !r) return r;
  if (sender.index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[sender.index];
  if (!t.sender || !t.sender->track) return {};
  t.sender->track.reset();
  auto d = make_direction(false, has_recv(t.direction));
  if (d != t.direction) t.direction = d;
  impl_->request_negotiation();
  return {};
}

Result<void> Stack::set_direction(std::size_t index, RTCRtpTransceiverDirection direction) {
  if (auto r = impl_->check_open(); !r) return r;
  if (index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  if (direction == RTCRtpTransceiverDirection::Unspecified) return fail("transceiver direction unspecified");
  auto& t = impl_->transceivers[index];
  if (t.stopped) return fail("transceiver is stopped");
  if (t.direction == direction) return {};
  ZLOG_TRACE(kTarget, fmt::format("transceiver {} direction {} -> {}", index, display_text(t.direction),
                                  display_text(direction)));
  t.direction = direction;
  impl_->request_negotiation();
  return {};
}

Result<void> Stack::stop_transceiver(std::size_t index) {
  if (auto r = impl_->check_open(); !r) return r;
  if (index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[index];
  if (t.stopped) return {};
  t.stopped = true;
  t.direction = RTCRtpTransceiverDirection::Inactive;
  t.current_direction = RTCRtpTransceiverDirection::Inactive;
  if (t.receiver && t.receiver->open) {
    t.receiver->open = false;
    impl_->emit(StackEventKind::Track,
                StackTrackEvent{TrackEventKind::Ended, t.receiver->track.track_id, {}});
  }
  impl_->request_negotiation();
  return {};
}

Result<void> Stack::set_codec_preferences(std::size_t index, std::vector<RTCRtpCodecParameters> codecs) {
  if (auto r = impl_->check_open(); !r) return r;
  if (index >= impl_->transceivers.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[index];
  const auto& known = impl_->media_engine.codecs(t.kind);
  for (const auto& c : codecs) {
    bool ok = std::any_of(known.begin(), known.end(), [&](const RTCRtpCodecParameters& k) {
      return match_codec(c.capability, k.capability) != CodecMatch::None;
    });
    if (!ok) return fail(std::string(kUnsupportedCodec));
  }
  t.codec_preferences = std::move(codecs);
  return {};
}

bool Stack::has_sender(RTCRtpSenderId sender) const {
  if (sender.index >= impl_->transceivers.size()) return false;
  const auto& t = impl_->transceivers[sender.index];
  return has_send(t.direction) && t.sender.has_value();
}

bool Stack::has_receiver(RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size()) return false;
  const auto& t = impl_->transceivers[receiver.index];
  return has_recv(t.direction) && t.receiver.has_value();
}

std::optional<RTCRtpCapabilities> Stack::get_capabilities(MediaKind kind) const {
  if (kind == MediaKind::Unspecified) return std::nullopt;
  return impl_->media_engine.capabilities(kind);
}

Result<RTCRtpSendParameters> Stack::get_send_parameters(RTCRtpSenderId sender) const {
  if (sender.index >= impl_->transceivers.size() || !impl_->transceivers[sender.index].sender)
    return fail(std::string(kTransceiverNotExisted));
  const auto& t = impl_->transceivers[sender.index];
  RTCRtpSendParameters p;
  if (!t.negotiated_codecs.empty()) {
    p.rtp_parameters.codecs = t.negotiated_codecs;
    p.rtp_parameters.header_extensions = t.negotiated_extensions;
  } else {
    p.rtp_parameters.codecs = impl_->media_engine.codecs(t.kind);
    p.rtp_parameters.header_extensions = impl_->media_engine.header_extensions(t.kind);
  }
  p.transaction_id = fmt::format("{}", t.sender->ssrc);
  RTCRtpEncodingParameters e;
  e.coding.ssrc = t.sender->ssrc;
  if (!p.rtp_parameters.codecs.empty()) e.coding.payload_type = p.rtp_parameters.codecs.front().payload_type;
  if (t.sender->track && !t.sender->track->codings.empty())
    e.coding.rid = t.sender->track->codings.front().rid;
  p.encodings.push_back(std::move(e));
  return p;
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

Result<void> Stack::replace_track(RTCRtpSenderId sender, std::optional<TrackDescription> track) {
  if (auto r = impl_->check_open(); !r) return r;
  if (sender.index >= impl_->transceivers.size() || !impl_->transceivers[sender.index].sender)
    return fail(std::string(kTransceiverNotExisted));
  auto& t = impl_->transceivers[sender.index];
  if (track && track->kind != t.kind) return fail(std::string(kNotSameKind));
  t.sender->track = std::move(track);
  return {};
}

Result<void> Stack::set_streams(RTCRtpSenderId sender, std::vector<std::string> stream_ids) {
  if (auto r = impl_->check_open(); !r) return r;
  if (sender.index >= impl_->transceivers.size() || !impl_->transceivers[sender.index].sender)
    return fail(std::string(kTransceiverNotExisted));
  impl_->transceivers[sender.index].sender->stream_ids = std::move(stream_ids);
  impl_->request_negotiation();
  return {};
}

Result<RTCRtpReceiveParameters> Stack::get_receive_parameters(RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size() || !impl_->transceivers[receiver.index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  const auto& t = impl_->transceivers[receiver.index];
  RTCRtpReceiveParameters p;
  p.rtp_parameters.codecs = t.negotiated_codecs;
  p.rtp_parameters.header_extensions = t.negotiated_extensions;
  for (const auto& c : t.receiver->track.codings) {
    RTCRtpCodingParameters e;
    e.rid = c.rid;
    e.ssrc = c.ssrc.value_or(0);
    e.rtx_ssrc = c.rtx_ssrc;
    if (!t.negotiated_codecs.empty()) e.payload_type = t.negotiated_codecs.front().payload_type;
    p.encodings.push_back(std::move(e));
  }
  return p;
}

Result<std::vector<RTCRtpContributingSource>> Stack::get_contributing_sources(
    RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size() || !impl_->transceivers[receiver.index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  return impl_->transceivers[receiver.index].receiver->contributing_sources;
}

Result<std::vector<RTCRtpSynchronizationSource>> Stack::get_synchronization_sources(
    RTCRtpReceiverId receiver) const {
  if (receiver.index >= impl_->transceivers.size() || !impl_->transceivers[receiver.index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  return impl_->transceivers[receiver.index].receiver->synchronization_sources;
}

}  // namespace zelko::stack

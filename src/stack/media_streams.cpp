// The transceivers and the media they carry: adding, directions, parameters,
// what the descriptions settle, the interceptor chain and the RTP streams.
#include "stack/media_streams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "stack/log_target.hpp"
#include "stack/random_text.hpp"
#include "stack/stack.hpp"
#include "wire/rtcp_packet.hpp"

namespace zelko::stack {

namespace {

// Media for an application that does not drain it is bounded.
constexpr std::size_t kMaxMediaQueue = 8192;

// Describes a transceiver's stream to the chain by its first negotiated codec. The codec list must
// not be empty, which callers check beforehand. The ssrc is left for the caller, since one
// transceiver can have a sending and several receiving streams.
interceptor::StreamDescription stream_description(const TransceiverState& t) {
  interceptor::StreamDescription d;
  d.clock_rate = t.negotiated_codecs.front().capability.clock_rate;
  for (const auto& fb : t.negotiated_codecs.front().capability.rtcp_feedback)
    d.rtcp_feedback.push_back({fb.typ, fb.parameter});
  for (const auto& e : t.negotiated_extensions) d.rtp_header_extensions.push_back({e.uri, e.id});
  return d;
}

}  // namespace

MediaStreams::MediaStreams(MediaEngine engine, std::unique_ptr<interceptor::InterceptorChain> chain,
                           std::size_t max_receive_streams,
                           std::shared_ptr<const wire::crypto::Provider> crypto)
    : engine_(std::move(engine)),
      chain_(std::move(chain)),
      max_receive_streams_(max_receive_streams),
      crypto_(std::move(crypto)) {}

// The stack:: prefix reaches the free function; without it the name would find this member.
Result<std::string> MediaStreams::random_text(std::size_t n) const { return stack::random_text(*crypto_, n); }

// --- what the application does ----------------------------------------------

Result<std::size_t> MediaStreams::add_transceiver(MediaKind kind, RTCRtpTransceiverDirection direction,
                                                  std::optional<TrackDescription> track,
                                                  std::vector<std::string> streams) {
  // Adds a transceiver with a sender and a receiver, whatever the direction, and returns its
  // index. Indexes are used as handles elsewhere, in sections, streams and sender ids, so entries
  // are appended and never erased here.
  if (kind != MediaKind::Audio && kind != MediaKind::Video)
    return fail("transceiver of an unknown media kind");
  if (direction == RTCRtpTransceiverDirection::Unspecified) direction = RTCRtpTransceiverDirection::Sendrecv;
  TransceiverState t;
  t.kind = kind;
  t.direction = direction;
  SenderState sender;
  if (track) {
    auto ssrcs = track->ssrcs();
    if (!ssrcs.empty()) sender.ssrc = ssrcs.front();
    // The track's own stream id is a fallback for when the caller named no streams.
    if (streams.empty() && !track->stream_id.empty()) streams.push_back(track->stream_id);
  }
  // Zero means no SSRC chosen yet. A track's SSRC that an attached local stream already uses is
  // replaced as well. The four random bytes are joined high byte first: 12 34 56 78 in hex becomes
  // 0x12345678.
  while (sender.ssrc == 0 || local_streams_.contains(sender.ssrc)) {
    std::array<std::uint8_t, 4> b{};
    if (auto r = crypto_->fill_random(b); !r) return std::unexpected(r.error());
    sender.ssrc =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  }
  sender.track = std::move(track);
  sender.stream_ids = std::move(streams);
  t.sender = std::move(sender);
  // The receiver's track starts with a random id, so it has a usable one until learn_remote_tracks
  // puts the peer's in its place.
  auto remote_track_id = random_text(16);
  if (!remote_track_id) return std::unexpected(remote_track_id.error());
  ReceiverState receiver;
  receiver.track =
      TrackDescription::make("", *remote_track_id, fmt::format("remote {}", display_text(kind)), kind, {});
  t.receiver = std::move(receiver);
  transceivers_.push_back(std::move(t));
  return transceivers_.size() - 1;
}

// Looks for a transceiver that can carry the track instead of adding another. It must be of the
// same kind, not stopped, without a track, not currently sending and never used to send a packet.
// The track is moved from when an index is returned and left untouched on nullopt.
std::optional<std::size_t> MediaStreams::reuse_for(TrackDescription& track) {
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    auto& t = transceivers_[i];
    if (t.kind != track.kind || t.stopped || !t.sender || t.sender->track || has_send(t.current_direction) ||
        t.sender->packets_sent > 0)
      continue;
    auto ssrcs = track.ssrcs();
    // The track's SSRC is taken over unless an attached stream already has it; then the sender
    // keeps the one it was given.
    if (!ssrcs.empty() && !local_streams_.contains(ssrcs.front())) t.sender->ssrc = ssrcs.front();
    if (t.sender->stream_ids.empty() && !track.stream_id.empty())
      t.sender->stream_ids.push_back(track.stream_id);
    t.sender->track = std::move(track);
    // Sending is switched on and receiving stays as it was, so Recvonly becomes Sendrecv and
    // Inactive becomes Sendonly.
    t.direction = make_direction(true, has_recv(t.direction));
    return i;
  }
  return std::nullopt;
}

// Adds a transceiver from a kind alone. For a sending direction it makes up a track with one
// coding, and it writes the SSRC into that coding afterwards because add_transceiver is what picks
// it.
Result<std::size_t> MediaStreams::add_transceiver_of_kind(MediaKind kind, RTCRtpTransceiverInit init) {
  std::optional<TrackDescription> track;
  if (has_send(init.direction)) {
    // A sending transceiver gets a track of its own, with our first codec of the kind.
    auto id = random_text(16);
    if (!id) return std::unexpected(id.error());
    std::vector<TrackCoding> codings;
    const auto& codecs = engine_.codecs(kind);
    TrackCoding coding;
    if (!codecs.empty()) coding.codec = codecs.front().capability;
    codings.push_back(std::move(coding));
    // Without a stream id from the caller, the track id serves as the stream id too.
    std::string stream = init.stream_ids.empty() ? *id : init.stream_ids.front();
    track = TrackDescription::make(stream, *id, std::string(display_text(kind)), kind, std::move(codings));
  }
  // Noted before the call below, which moves the track away.
  const bool sends = track.has_value();
  auto index = add_transceiver(kind, init.direction, std::move(track), std::move(init.stream_ids));
  if (index && sends) {
    auto& t = transceivers_[*index];
    t.sender->track->codings.front().ssrc = t.sender->ssrc;
  }
  return index;
}

// Takes the track off the sender and returns whether there was one. The transceiver stays, with
// its receiving half unchanged: Sendrecv becomes Recvonly, and Sendonly becomes Inactive.
Result<bool> MediaStreams::remove_track(std::size_t index) {
  if (index >= transceivers_.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = transceivers_[index];
  if (!t.sender || !t.sender->track) return false;
  t.sender->track.reset();
  auto d = make_direction(false, has_recv(t.direction));
  if (d != t.direction) t.direction = d;
  return true;
}

// Changes the wanted direction and returns whether it differed. current_direction, which media
// follows, changes when descriptions are answered.
Result<bool> MediaStreams::set_direction(std::size_t index, RTCRtpTransceiverDirection direction) {
  if (index >= transceivers_.size()) return fail(std::string(kTransceiverNotExisted));
  if (direction == RTCRtpTransceiverDirection::Unspecified) return fail("transceiver direction unspecified");
  auto& t = transceivers_[index];
  if (t.stopped) return fail("transceiver is stopped");
  if (t.direction == direction) return false;
  ZLOG_TRACE(kTarget, fmt::format("transceiver {} direction {} -> {}", index, display_text(t.direction),
                                  display_text(direction)));
  t.direction = direction;
  return true;
}

// Stops a transceiver for good and returns false if it was stopped already. Ended is reported just
// for a receiver that had reported Open, and clearing open keeps it from being told twice.
Result<bool> MediaStreams::stop(std::size_t index, std::deque<StackEvent>& events) {
  if (index >= transceivers_.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = transceivers_[index];
  if (t.stopped) return false;
  t.stopped = true;
  t.direction = RTCRtpTransceiverDirection::Inactive;
  t.current_direction = RTCRtpTransceiverDirection::Inactive;
  if (t.receiver && t.receiver->open) {
    t.receiver->open = false;
    events.push_back(StackEvent{StackEventKind::Track,
                                StackTrackEvent{TrackEventKind::Ended, t.receiver->track.track_id, {}}});
  }
  return true;
}

Result<void> MediaStreams::set_codec_preferences(std::size_t index,
                                                 std::vector<RTCRtpCodecParameters> codecs) {
  if (index >= transceivers_.size()) return fail(std::string(kTransceiverNotExisted));
  auto& t = transceivers_[index];
  const auto& known = engine_.codecs(t.kind);
  // The whole list is checked before it is stored, so one unsupported codec leaves the old
  // preferences in force.
  for (const auto& c : codecs) {
    bool ok = std::any_of(known.begin(), known.end(), [&](const RTCRtpCodecParameters& k) {
      return match_codec(c.capability, k.capability) != CodecMatch::None;
    });
    if (!ok) return fail(std::string(kUnsupportedCodec));
  }
  t.codec_preferences = std::move(codecs);
  return {};
}

// Swaps the track without touching the direction or the SSRC, so a running stream carries on with
// the new source. nullopt leaves the sender without a track while the direction still says it
// sends, unlike remove_track.
Result<void> MediaStreams::replace_track(std::size_t index, std::optional<TrackDescription> track) {
  if (index >= transceivers_.size() || !transceivers_[index].sender)
    return fail(std::string(kTransceiverNotExisted));
  auto& t = transceivers_[index];
  if (track && track->kind != t.kind) return fail(std::string(kNotSameKind));
  t.sender->track = std::move(track);
  return {};
}

Result<void> MediaStreams::set_streams(std::size_t index, std::vector<std::string> stream_ids) {
  if (index >= transceivers_.size() || !transceivers_[index].sender)
    return fail(std::string(kTransceiverNotExisted));
  transceivers_[index].sender->stream_ids = std::move(stream_ids);
  return {};
}

// Tells whether an index is a valid sender handle now. The wanted direction counts, not just the
// presence of a sender, so a transceiver set to Recvonly has none.
bool MediaStreams::has_sender(std::size_t index) const {
  if (index >= transceivers_.size()) return false;
  const auto& t = transceivers_[index];
  return has_send(t.direction) && t.sender.has_value();
}

bool MediaStreams::has_receiver(std::size_t index) const {
  if (index >= transceivers_.size()) return false;
  const auto& t = transceivers_[index];
  return has_recv(t.direction) && t.receiver.has_value();
}

Result<RTCRtpSendParameters> MediaStreams::send_parameters(std::size_t index) const {
  if (index >= transceivers_.size() || !transceivers_[index].sender)
    return fail(std::string(kTransceiverNotExisted));
  const auto& t = transceivers_[index];
  RTCRtpSendParameters p;
  // Before negotiation the engine's full lists for the kind stand in; afterwards the agreed ones
  // are given. receive_parameters has no such fallback and gives empty lists until then.
  if (!t.negotiated_codecs.empty()) {
    p.rtp_parameters.codecs = t.negotiated_codecs;
    p.rtp_parameters.header_extensions = t.negotiated_extensions;
  } else {
    p.rtp_parameters.codecs = engine_.codecs(t.kind);
    p.rtp_parameters.header_extensions = engine_.header_extensions(t.kind);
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

Result<RTCRtpReceiveParameters> MediaStreams::receive_parameters(std::size_t index) const {
  if (index >= transceivers_.size() || !transceivers_[index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  const auto& t = transceivers_[index];
  RTCRtpReceiveParameters p;
  p.rtp_parameters.codecs = t.negotiated_codecs;
  p.rtp_parameters.header_extensions = t.negotiated_extensions;
  for (const auto& c : t.receiver->track.codings) {
    RTCRtpCodingParameters e;
    e.rid = c.rid;
    // A coding without an SSRC is reported with 0.
    e.ssrc = c.ssrc.value_or(0);
    e.rtx_ssrc = c.rtx_ssrc;
    if (!t.negotiated_codecs.empty()) e.payload_type = t.negotiated_codecs.front().payload_type;
    p.encodings.push_back(std::move(e));
  }
  return p;
}

Result<std::vector<RTCRtpContributingSource>> MediaStreams::contributing_sources(std::size_t index) const {
  if (index >= transceivers_.size() || !transceivers_[index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  return transceivers_[index].receiver->contributing_sources;
}

Result<std::vector<RTCRtpSynchronizationSource>> MediaStreams::synchronization_sources(
    std::size_t index) const {
  if (index >= transceivers_.size() || !transceivers_[index].receiver)
    return fail(std::string(kTransceiverNotExisted));
  return transceivers_[index].receiver->synchronization_sources;
}

// --- what the descriptions settle -------------------------------------------

void MediaStreams::set_mid(std::size_t index, std::string mid) { transceivers_[index].mid = std::move(mid); }

// Settles codecs and header extensions for one section. Codec preferences, if set, are first
// matched with the engine's codecs and then take the place of the engine's list; the result is
// matched with what the peer listed. No common codec leaves negotiated_codecs empty, which other
// methods read as nothing to carry.
void MediaStreams::negotiate(std::size_t index, const RemoteMedia& m) {
  auto& t = transceivers_[index];
  auto ours = t.codec_preferences.empty() ? engine_.codecs(t.kind)
                                          : match_codecs(t.codec_preferences, engine_.codecs(t.kind));
  t.negotiated_codecs = match_codecs(ours, m.codecs);
  t.negotiated_extensions.clear();
  for (const auto& o : engine_.header_extensions(t.kind)) {
    for (const auto& e : m.extensions) {
      // The peer's entry is kept rather than ours, so the extension goes by the id the peer's
      // description gives it.
      if (e.uri == o.uri) t.negotiated_extensions.push_back(e);
    }
  }
}

// Records what our own answer says about a section. has_transport lets attach_streams and
// claim_stream use the transceiver, and a refused section also loses its current direction.
void MediaStreams::answered_locally(std::size_t index, RTCRtpTransceiverDirection direction, bool accepted) {
  auto& t = transceivers_[index];
  t.current_direction = accepted ? direction : RTCRtpTransceiverDirection::Inactive;
  t.has_transport = accepted;
  t.rejected = !accepted;
}

void MediaStreams::answered_remotely(std::size_t index, RTCRtpTransceiverDirection remote_direction) {
  auto& t = transceivers_[index];
  // The peer states its direction from its own side, so it is reversed before being compared with
  // ours. If we want Sendrecv and the peer answers Recvonly, that reads as Sendonly for us, and
  // Sendonly is what remains.
  t.current_direction = intersect(t.direction, reverse(remote_direction));
  t.has_transport = true;
  t.rejected = false;
}

// The peer refused the section. Unlike stop, this leaves stopped and the wanted direction alone,
// so a later description can bring the transceiver back.
void MediaStreams::rejected_remotely(std::size_t index, std::deque<StackEvent>& events) {
  auto& t = transceivers_[index];
  t.rejected = true;
  t.has_transport = false;
  t.current_direction = RTCRtpTransceiverDirection::Inactive;
  if (t.receiver && t.receiver->open) {
    t.receiver->open = false;
    events.push_back(StackEvent{StackEventKind::Track,
                                StackTrackEvent{TrackEventKind::Ended, t.receiver->track.track_id, {}}});
  }
}

// Takes track names and SSRCs from the peer's description and registers a receive stream for each
// SSRC. The streams are not attached to the chain here; attach_streams does that once the answer
// is in place.
void MediaStreams::learn_remote_tracks(const RemoteSession& remote,
                                       const std::vector<std::optional<std::size_t>>& sections) {
  for (std::size_t i = 0; i < remote.media.size() && i < sections.size(); ++i) {
    if (!sections[i]) continue;
    auto& t = transceivers_[*sections[i]];
    const auto& r = remote.media[i];
    // A section without a common codec is answered rejected: nothing to receive.
    if (!t.receiver || r.rejected || t.negotiated_codecs.empty()) continue;
    auto& track = t.receiver->track;
    // Empty ids do not overwrite, so the random track id stays when the peer names none. Ids given
    // for the section win over those given with an SSRC.
    if (!r.stream_id.empty()) track.stream_id = r.stream_id;
    if (!r.track_id.empty()) track.track_id = r.track_id;
    for (const auto& s : r.ssrcs) {
      if (!s.stream_id.empty() && r.stream_id.empty()) track.stream_id = s.stream_id;
      if (!s.track_id.empty() && r.track_id.empty()) track.track_id = s.track_id;
      // Descriptions are applied again on renegotiation, so an SSRC already among the codings is
      // not added twice.
      auto known = std::find_if(track.codings.begin(), track.codings.end(),
                                [&](const TrackCoding& c) { return c.ssrc == s.ssrc; });
      if (known == track.codings.end()) {
        TrackCoding coding;
        coding.ssrc = s.ssrc;
        coding.rtx_ssrc = s.rtx_ssrc;
        if (!t.negotiated_codecs.empty()) coding.codec = t.negotiated_codecs.front().capability;
        track.codings.push_back(std::move(coding));
      }
      // A stream first heard as an unknown SSRC may be named later; from then on make_room does
      // not evict it. Above the cap no new entry is made, though the coding has been recorded.
      if (auto known_stream = receive_streams_.find(s.ssrc); known_stream != receive_streams_.end()) {
        known_stream->second.named = true;
      } else if (receive_streams_.size() < max_receive_streams_) {
        ReceiveStream stream;
        stream.transceiver = *sections[i];
        stream.named = true;
        receive_streams_[s.ssrc] = stream;
      }
    }
  }
}

// Tells the chain about streams that are ready and not yet attached. It can be called repeatedly:
// local_streams_ and the attached flag keep a stream from being attached twice.
void MediaStreams::attach_streams() {
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& t = transceivers_[i];
    if (!t.has_transport || t.negotiated_codecs.empty()) continue;
    // Being in local_streams_ means attached, which is also what the SSRC choice and the RTCP
    // labels look at.
    if (t.sender && has_send(t.current_direction) && !local_streams_.contains(t.sender->ssrc)) {
      auto d = stream_description(t);
      d.ssrc = t.sender->ssrc;
      chain_->attach_local_stream(d);
      local_streams_[t.sender->ssrc] = i;
    }
  }
  for (auto& [ssrc, stream] : receive_streams_) {
    if (stream.attached || stream.transceiver >= transceivers_.size()) continue;
    const auto& t = transceivers_[stream.transceiver];
    // Left unattached for now, so a later call can pick the stream up once codecs are agreed.
    if (t.negotiated_codecs.empty()) continue;
    auto d = stream_description(t);
    d.ssrc = ssrc;
    chain_->attach_remote_stream(d);
    stream.attached = true;
  }
}

// --- media both ways ----------------------------------------------------------

Result<void> MediaStreams::write_rtp(std::size_t sender, Instant now, wire::RtpPacket packet,
                                     SecureTransport& transport) {
  // The index must come from a handle that has_sender accepted, as neither it nor the sender is
  // checked here.
  auto& st = *transceivers_[sender].sender;
  // Counted here, before the packet is moved into the chain, so the figures cover what the
  // application writes and not packets the chain adds. A packet the chain refuses has been counted
  // as well.
  ++st.packets_sent;
  st.bytes_sent += packet.marshal_size();
  // Without a peer address yet, an empty context goes along.
  auto ctx = transport.peer_context().value_or(wire::TransportContext{});
  if (auto r = chain_->handle_write(interceptor::InterceptorPacket{{}, std::move(packet), now, ctx}); !r)
    return r;
  drain_chain_writes(now, transport);
  return {};
}

Result<void> MediaStreams::write_rtcp(Instant now, interceptor::RtcpList packets,
                                      SecureTransport& transport) {
  auto ctx = transport.peer_context().value_or(wire::TransportContext{});
  if (auto r = chain_->handle_write(interceptor::InterceptorPacket{{}, std::move(packets), now, ctx}); !r)
    return r;
  drain_chain_writes(now, transport);
  return {};
}

void MediaStreams::drain_chain_writes(Instant now, SecureTransport& transport) {
  while (auto p = chain_->poll_write()) transport.send_media(now, *p);
}

// Finds the track an RTCP list is labelled with; an empty result means none is known. Two passes
// make the peer's own streams win over feedback on ours. Take a sender report from SSRC 5 that
// also holds a report on our SSRC 7: it gets the remote track of 5, or the local track of 7 if 5
// is unknown.
std::string MediaStreams::track_id_of_rtcp(const interceptor::RtcpList& list) const {
  auto remote_track = [&](std::uint32_t ssrc) -> std::string {
    auto it = receive_streams_.find(ssrc);
    if (it == receive_streams_.end() || it->second.transceiver >= transceivers_.size()) return {};
    const auto& t = transceivers_[it->second.transceiver];
    return t.receiver ? t.receiver->track.track_id : std::string();
  };
  auto local_track = [&](std::uint32_t ssrc) -> std::string {
    auto it = local_streams_.find(ssrc);
    if (it == local_streams_.end() || it->second >= transceivers_.size()) return {};
    const auto& t = transceivers_[it->second];
    return t.sender && t.sender->track ? t.sender->track->track_id : std::string();
  };
  // About a stream the peer sends (its sender report or source description): its
  // remote track; else feedback on ours (reception reports, NACK, PLI, TWCC).
  for (const auto& p : list) {
    std::string id;
    if (const auto* sr = std::get_if<wire::SenderReport>(&p)) id = remote_track(sr->ssrc);
    if (const auto* sd = std::get_if<wire::SourceDescription>(&p)) {
      for (const auto& c : sd->chunks)
        if (id.empty()) id = remote_track(c.source);
    }
    if (!id.empty()) return id;
  }
  for (const auto& p : list) {
    std::string id;
    auto reports = [&](const std::vector<wire::ReceptionReport>& r) {
      for (const auto& b : r)
        if (id.empty()) id = local_track(b.ssrc);
    };
    if (const auto* sr = std::get_if<wire::SenderReport>(&p)) reports(sr->reports);
    if (const auto* rr = std::get_if<wire::ReceiverReport>(&p)) reports(rr->reports);
    // A packet is of one kind at a time, so at most one of these assignments runs and none
    // overwrites another's id.
    if (const auto* n = std::get_if<wire::TransportLayerNack>(&p)) id = local_track(n->media_ssrc);
    if (const auto* pli = std::get_if<wire::PictureLossIndication>(&p)) id = local_track(pli->media_ssrc);
    if (const auto* cc = std::get_if<wire::TransportLayerCc>(&p)) id = local_track(cc->media_ssrc);
    if (!id.empty()) return id;
  }
  return {};
}

// Moves what the chain has finished reading into the application's queue, labelled with its track.
void MediaStreams::drain_chain_reads() {
  while (auto p = chain_->poll_read()) {
    // When the queue is full the newest message is discarded, but the loop goes on so that the
    // chain is still emptied.
    if (media_.size() >= kMaxMediaQueue) continue;
    if (const auto* rtp = p->rtp()) {
      auto it = receive_streams_.find(rtp->header.ssrc);
      // The stream may be gone by the time its packet comes out of the chain, since make_room can
      // evict it.
      if (it == receive_streams_.end()) continue;
      const auto& t = transceivers_[it->second.transceiver];
      // The stream keeps its track's id shared; a renegotiated id is taken up here.
      auto& label = it->second.track_id;
      // The text is compared for each packet, but a new shared string is made just when the id has
      // changed.
      if (label != t.receiver->track.track_id) label = TrackId(t.receiver->track.track_id);
      media_.push_back(RtpMessage{label, std::move(std::get<wire::RtpPacket>(p->message))});
    } else if (const auto* rtcp = p->rtcp()) {
      if (rtcp->empty()) continue;
      auto id = track_id_of_rtcp(*rtcp);
      // RTCP that matches no track has no label to be delivered under; the chain has already seen
      // it.
      if (id.empty()) continue;
      media_.push_back(RtcpMessage{std::move(id), std::move(std::get<interceptor::RtcpList>(p->message))});
    }
  }
}

void MediaStreams::drain_chain(Instant now, SecureTransport& transport) {
  drain_chain_reads();
  drain_chain_writes(now, transport);
}

// Evicts the unnamed stream heard longest ago and returns false if there is none. With last
// packets at 4 s, 7 s and 10 s, and the one at 4 s named by a description, the one at 7 s goes.
bool MediaStreams::make_room() {
  auto stalest = receive_streams_.end();
  for (auto it = receive_streams_.begin(); it != receive_streams_.end(); ++it) {
    if (it->second.named) continue;
    if (stalest == receive_streams_.end() || it->second.last_packet < stalest->second.last_packet)
      stalest = it;
  }
  if (stalest == receive_streams_.end()) return false;
  // Copied because the SSRC is needed while the entry is taken apart; the entry itself is erased
  // last, when nothing refers to it any more.
  const auto ssrc = stalest->first;
  const auto& stream = stalest->second;
  if (stream.transceiver < transceivers_.size()) {
    auto& t = transceivers_[stream.transceiver];
    // The chain is told first, with a description built the same way as when the stream was
    // attached.
    if (stream.attached && !t.negotiated_codecs.empty()) {
      auto d = stream_description(t);
      d.ssrc = ssrc;
      chain_->detach_remote_stream(d);
    }
    // The coding goes too; otherwise a sender that keeps changing its SSRC would make this list
    // grow without end.
    if (t.receiver)
      std::erase_if(t.receiver->track.codings, [&](const TrackCoding& c) { return c.ssrc == ssrc; });
  }
  receive_streams_.erase(stalest);
  return true;
}

// Returns the transceiver an incoming SSRC belongs to and registers the SSRC if it is new. nullopt
// means the packet has no home: no receiver negotiated its payload type, or the table is full of
// named streams.
std::optional<std::size_t> MediaStreams::claim_stream(std::uint32_t ssrc, std::uint8_t payload_type) {
  if (auto it = receive_streams_.find(ssrc); it != receive_streams_.end()) return it->second.transceiver;
  // An SSRC the description did not name: the receiving transceiver that
  // negotiated its payload type, one still without a stream first. A sender
  // that restarts comes back under a new SSRC each time: past the cap, the
  // new one takes the place of the one heard longest ago.
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& t = transceivers_[i];
    if (!t.has_transport || !t.receiver || !has_recv(t.current_direction)) continue;
    bool has_pt = std::any_of(t.negotiated_codecs.begin(), t.negotiated_codecs.end(),
                              [&](const RTCRtpCodecParameters& c) { return c.payload_type == payload_type; });
    if (!has_pt) continue;
    bool has_stream = std::any_of(receive_streams_.begin(), receive_streams_.end(),
                                  [&](const auto& s) { return s.second.transceiver == i; });
    // The first match is held as a fallback and a match without a stream replaces it. If two
    // transceivers accept type 96 and the first has a stream, the second is picked; if both have
    // one, the first is.
    if (!pick || !has_stream) pick = i;
    if (!has_stream) break;
  }
  if (!pick) return std::nullopt;
  if (receive_streams_.size() >= max_receive_streams_ && !make_room()) return std::nullopt;
  auto& t = transceivers_[*pick];
  TrackCoding coding;
  coding.ssrc = ssrc;
  for (const auto& c : t.negotiated_codecs) {
    // The codec follows the packet's payload type, which need not be the first one negotiated.
    if (c.payload_type == payload_type) coding.codec = c.capability;
  }
  t.receiver->track.codings.push_back(std::move(coding));
  ReceiveStream stream;
  stream.transceiver = *pick;
  receive_streams_[ssrc] = stream;
  // Attached right away so that the chain knows the stream before handle_rtp passes it this first
  // packet.
  attach_streams();
  return *pick;
}

void MediaStreams::handle_rtcp(Instant now, interceptor::RtcpList list, const wire::TransportContext& ctx) {
  interceptor::InterceptorPacket p{
      {interceptor::PacketAttribute{2, std::nullopt, nullptr}}, std::move(list), now, ctx};
  (void)chain_->handle_read(std::move(p));
}

// Takes one decrypted RTP packet: finds its stream, updates counters and sources, reports the
// track when the stream is new, then feeds the chain. The application gets the packet later
// through drain_chain. Returns false if no stream could be found for it. size is the size on the
// wire and goes into the stream's byte count.
bool MediaStreams::handle_rtp(Instant now, wire::RtpPacket packet, const wire::TransportContext& ctx,
                              std::size_t size, std::deque<StackEvent>& events) {
  auto index = claim_stream(packet.header.ssrc, packet.header.payload_type);
  if (!index) {
    ++unknown_ssrc_drops_;
    // At most one line a second, as a flood of stray packets would otherwise flood the log too.
    // The count in it is the running total, so drops between lines are not lost.
    if (!last_unknown_ssrc_log_ || now - *last_unknown_ssrc_log_ >= std::chrono::seconds(1)) {
      last_unknown_ssrc_log_ = now;
      ZLOG_DEBUG(kTarget, "RTP from an unknown SSRC dropped", log::field("ssrc", packet.header.ssrc),
                 log::field("dropped", unknown_ssrc_drops_));
    }
    return false;
  }
  // claim_stream has made sure that this entry exists, so the lookup does not create one.
  auto& stream = receive_streams_[packet.header.ssrc];
  ++stream.packets;
  stream.bytes += size;
  // make_room compares this time to find the stream heard longest ago.
  stream.last_packet = now;
  auto& t = transceivers_[*index];
  auto note = [&](std::vector<RTCRtpContributingSource>& list, std::uint32_t source) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.source == source; });
    if (it == list.end()) {
      // Past 16 entries new sources are ignored while known ones are still updated. CSRCs come
      // from the packet, so the list needs a bound.
      if (list.size() >= 16) return;
      list.push_back({});
      it = list.end() - 1;
    }
    it->timestamp = now;
    it->source = source;
    it->rtp_timestamp = packet.header.timestamp;
  };
  note(t.receiver->synchronization_sources, packet.header.ssrc);
  for (auto csrc : packet.header.csrc) note(t.receiver->contributing_sources, csrc);
  // Streams past the cap's worth open no more events: the track is open, and what
  // the Driver keeps of each stream it was told of stays bounded.
  if (!stream.opened && (!t.receiver->open || t.receiver->opened_streams < max_receive_streams_)) {
    stream.opened = true;
    t.receiver->open = true;
    ++t.receiver->opened_streams;
    RTCTrackEventInit init;
    init.receiver_id = RTCRtpReceiverId{*index};
    init.track_id = t.receiver->track.track_id;
    if (!t.receiver->track.stream_id.empty()) init.stream_ids.push_back(t.receiver->track.stream_id);
    init.ssrc = packet.header.ssrc;
    events.push_back(
        StackEvent{StackEventKind::Track, StackTrackEvent{TrackEventKind::Open, init.track_id, init}});
  }
  (void)chain_->handle_read(interceptor::InterceptorPacket{{}, std::move(packet), now, ctx});
  return true;
}

std::optional<MediaMessage> MediaStreams::poll_media() { return media_.pop_front(); }

void MediaStreams::handle_timeout(Instant now, SecureTransport& transport) {
  (void)chain_->handle_timeout(now);
  // Timers in the chain can produce packets of their own, and these leave through the same path as
  // written media.
  drain_chain_writes(now, transport);  // dropped there until SRTP is keyed
}

// Closes the chain, stops each transceiver and discards undelivered media. Unlike stop, it adds no
// Ended events.
void MediaStreams::close() {
  (void)chain_->close();
  for (auto& t : transceivers_) {
    t.stopped = true;
    t.current_direction = RTCRtpTransceiverDirection::Inactive;
  }
  media_.clear();
}

// Adds one outbound entry for each sender and one inbound entry for each receive stream. A
// selector narrows this to one half of one transceiver: Sender with index 1 gives just the
// outbound entry of transceiver 1.
void MediaStreams::add_stream_stats(Instant now, const std::optional<StatsSelector>& selector,
                                    StatsReport& report) const {
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& tr = transceivers_[i];
    bool want_sender = !selector || (selector->kind == StatsSelector::Kind::Sender && selector->index == i);
    bool want_receiver =
        !selector || (selector->kind == StatsSelector::Kind::Receiver && selector->index == i);
    // A sender that has written nothing is left out, as are streams that were named but never
    // heard.
    if (want_sender && tr.sender && tr.sender->packets_sent > 0) {
      OutboundRtpStats o;
      o.timestamp = now;
      o.id = fmt::format("RTCOutboundRTPStream_{}", tr.sender->ssrc);
      o.ssrc = tr.sender->ssrc;
      o.kind = tr.kind;
      if (tr.sender->track) o.track_id = tr.sender->track->track_id;
      o.mid = tr.mid.value_or("");
      o.packets_sent = tr.sender->packets_sent;
      o.bytes_sent = tr.sender->bytes_sent;
      // Copied because the record is moved in the same call, and its own id could be gone before
      // it is read.
      auto id = o.id;
      report.add(std::move(id), std::move(o));
    }
    if (want_receiver && tr.receiver) {
      // Streams are keyed by SSRC, so the table is searched for those of this transceiver; one
      // receiver can give several entries.
      for (const auto& [ssrc, stream] : receive_streams_) {
        if (stream.transceiver != i || stream.packets == 0) continue;
        InboundRtpStats in;
        in.timestamp = now;
        in.id = fmt::format("RTCInboundRTPStream_{}", ssrc);
        in.ssrc = ssrc;
        in.kind = tr.kind;
        in.track_id = tr.receiver->track.track_id;
        in.mid = tr.mid.value_or("");
        in.packets_received = stream.packets;
        in.bytes_received = stream.bytes;
        in.last_packet_received = stream.last_packet;
        auto id = in.id;
        report.add(std::move(id), std::move(in));
      }
    }
  }
}

}  // namespace zelko::stack

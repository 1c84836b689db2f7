// Media both ways: SRTP and SRTCP, the interceptor chain, receive streams and
// the media queue; what senders and receivers write.

#include <algorithm>

#include "base/log.hpp"
#include "stack/stack_impl.hpp"
#include "wire/rtcp_packet.hpp"

namespace zelko::stack {

namespace {

// Media for an application that does not drain it is bounded.
constexpr std::size_t kMaxMediaQueue = 8192;

}  // namespace

void Stack::Impl::attach_streams() {
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    const auto& t = transceivers[i];
    if (!t.has_transport || t.negotiated_codecs.empty()) continue;
    interceptor::StreamDescription d;
    d.clock_rate = t.negotiated_codecs.front().capability.clock_rate;
    for (const auto& fb : t.negotiated_codecs.front().capability.rtcp_feedback)
      d.rtcp_feedback.push_back({fb.typ, fb.parameter});
    for (const auto& e : t.negotiated_extensions) d.rtp_header_extensions.push_back({e.uri, e.id});
    if (t.sender && has_send(t.current_direction) && !local_streams.contains(t.sender->ssrc)) {
      d.ssrc = t.sender->ssrc;
      chain->attach_local_stream(d);
      local_streams[t.sender->ssrc] = i;
    }
  }
  for (auto& [ssrc, stream] : receive_streams) {
    if (stream.attached || stream.transceiver >= transceivers.size()) continue;
    const auto& t = transceivers[stream.transceiver];
    if (t.negotiated_codecs.empty()) continue;
    interceptor::StreamDescription d;
    d.ssrc = ssrc;
    d.clock_rate = t.negotiated_codecs.front().capability.clock_rate;
    for (const auto& fb : t.negotiated_codecs.front().capability.rtcp_feedback)
      d.rtcp_feedback.push_back({fb.typ, fb.parameter});
    for (const auto& e : t.negotiated_extensions) d.rtp_header_extensions.push_back({e.uri, e.id});
    chain->attach_remote_stream(d);
    stream.attached = true;
  }
}

void Stack::Impl::drain_chain_writes() {
  while (auto p = chain->poll_write()) transport->send_media(clock, *p);
}

std::string Stack::Impl::track_id_of_rtcp(const interceptor::RtcpList& list) const {
  auto remote_track = [&](std::uint32_t ssrc) -> std::string {
    auto it = receive_streams.find(ssrc);
    if (it == receive_streams.end() || it->second.transceiver >= transceivers.size()) return {};
    const auto& t = transceivers[it->second.transceiver];
    return t.receiver ? t.receiver->track.track_id : std::string();
  };
  auto local_track = [&](std::uint32_t ssrc) -> std::string {
    auto it = local_streams.find(ssrc);
    if (it == local_streams.end() || it->second >= transceivers.size()) return {};
    const auto& t = transceivers[it->second];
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
    if (const auto* n = std::get_if<wire::TransportLayerNack>(&p)) id = local_track(n->media_ssrc);
    if (const auto* pli = std::get_if<wire::PictureLossIndication>(&p)) id = local_track(pli->media_ssrc);
    if (const auto* cc = std::get_if<wire::TransportLayerCc>(&p)) id = local_track(cc->media_ssrc);
    if (!id.empty()) return id;
  }
  return {};
}

void Stack::Impl::drain_chain_reads() {
  while (auto p = chain->poll_read()) {
    if (media.size() >= kMaxMediaQueue) continue;
    if (const auto* rtp = p->rtp()) {
      auto it = receive_streams.find(rtp->header.ssrc);
      if (it == receive_streams.end()) continue;
      const auto& t = transceivers[it->second.transceiver];
      media.push_back(
          RtpMessage{t.receiver->track.track_id, std::move(std::get<wire::RtpPacket>(p->message))});
    } else if (const auto* rtcp = p->rtcp()) {
      if (rtcp->empty()) continue;
      auto id = track_id_of_rtcp(*rtcp);
      if (id.empty()) continue;
      media.push_back(RtcpMessage{std::move(id), std::move(std::get<interceptor::RtcpList>(p->message))});
    }
  }
}

std::optional<std::size_t> Stack::Impl::claim_stream(std::uint32_t ssrc, std::uint8_t payload_type) {
  if (auto it = receive_streams.find(ssrc); it != receive_streams.end()) return it->second.transceiver;
  if (receive_streams.size() >= settings.max_receive_streams) return std::nullopt;
  // An SSRC the description did not name: the receiving transceiver that
  // negotiated its payload type, one still without a stream first.
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    const auto& t = transceivers[i];
    if (!t.has_transport || !t.receiver || !has_recv(t.current_direction)) continue;
    bool has_pt = std::any_of(t.negotiated_codecs.begin(), t.negotiated_codecs.end(),
                              [&](const RTCRtpCodecParameters& c) { return c.payload_type == payload_type; });
    if (!has_pt) continue;
    bool has_stream = std::any_of(receive_streams.begin(), receive_streams.end(),
                                  [&](const auto& s) { return s.second.transceiver == i; });
    if (!pick || !has_stream) pick = i;
    if (!has_stream) break;
  }
  if (!pick) return std::nullopt;
  auto& t = transceivers[*pick];
  TrackCoding coding;
  coding.ssrc = ssrc;
  for (const auto& c : t.negotiated_codecs) {
    if (c.payload_type == payload_type) coding.codec = c.capability;
  }
  t.receiver->track.codings.push_back(std::move(coding));
  ReceiveStream stream;
  stream.transceiver = *pick;
  receive_streams[ssrc] = stream;
  attach_streams();
  return *pick;
}

void Stack::Impl::handle_srtp(Instant now, std::vector<std::uint8_t> payload,
                              const wire::TransportContext& ctx) {
  if (!transport->keyed()) return;  // keys not there yet: nothing can be authenticated
  const auto size = payload.size();
  if (wire::looks_like_rtcp(payload)) {
    if (!transport->unprotect_rtcp(payload)) return;
    auto list = wire::parse_rtcp(payload);
    if (!list) return;
    transport->count_received(size);
    interceptor::InterceptorPacket p{
        {interceptor::PacketAttribute{2, std::nullopt, nullptr}}, std::move(*list), now, ctx};
    (void)chain->handle_read(std::move(p));
  } else {
    if (!transport->unprotect_rtp(payload)) return;
    auto packet = wire::parse_rtp(payload);
    if (!packet) return;
    auto index = claim_stream(packet->header.ssrc, packet->header.payload_type);
    if (!index) {
      ++unknown_ssrc_drops;
      if (!last_unknown_ssrc_log || now - *last_unknown_ssrc_log >= std::chrono::seconds(1)) {
        last_unknown_ssrc_log = now;
        ZLOG_DEBUG(kTarget, "RTP from an unknown SSRC dropped", log::field("ssrc", packet->header.ssrc),
                   log::field("dropped", unknown_ssrc_drops));
      }
      return;
    }
    transport->count_received(size);
    auto& stream = receive_streams[packet->header.ssrc];
    ++stream.packets;
    stream.bytes += size;
    stream.last_packet = now;
    auto& t = transceivers[*index];
    auto note = [&](std::vector<RTCRtpContributingSource>& list, std::uint32_t source) {
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.source == source; });
      if (it == list.end()) {
        if (list.size() >= 16) return;
        list.push_back({});
        it = list.end() - 1;
      }
      it->timestamp = now;
      it->source = source;
      it->rtp_timestamp = packet->header.timestamp;
    };
    note(t.receiver->synchronization_sources, packet->header.ssrc);
    for (auto csrc : packet->header.csrc) note(t.receiver->contributing_sources, csrc);
    if (!stream.opened) {
      stream.opened = true;
      t.receiver->open = true;
      RTCTrackEventInit init;
      init.receiver_id = RTCRtpReceiverId{*index};
      init.track_id = t.receiver->track.track_id;
      if (!t.receiver->track.stream_id.empty()) init.stream_ids.push_back(t.receiver->track.stream_id);
      init.ssrc = packet->header.ssrc;
      emit(StackEventKind::Track, StackTrackEvent{TrackEventKind::Open, init.track_id, init});
    }
    (void)chain->handle_read(interceptor::InterceptorPacket{{}, std::move(*packet), now, ctx});
  }
  drain_chain_reads();
  drain_chain_writes();
}

// --- the interface -----------------------------------------------------------

Result<void> Stack::write_rtp(RTCRtpSenderId sender, Instant now, wire::RtpPacket packet) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_sender(sender)) return fail("RTPSender not existed");
  if (!s.transport->media_ready()) return fail("DTLS transport is not connected");
  auto& st = *s.transceivers[sender.index].sender;
  ++st.packets_sent;
  st.bytes_sent += packet.marshal_size();
  auto ctx = s.transport->peer_context().value_or(wire::TransportContext{});
  if (auto r = s.chain->handle_write(interceptor::InterceptorPacket{{}, std::move(packet), s.clock, ctx}); !r)
    return r;
  s.drain_chain_writes();
  return {};
}

Result<void> Stack::write_rtcp(RTCRtpSenderId sender, Instant now, interceptor::RtcpList packets) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_sender(sender)) return fail("RTPSender not existed");
  if (!s.transport->media_ready()) return fail("DTLS transport is not connected");
  auto ctx = s.transport->peer_context().value_or(wire::TransportContext{});
  if (auto r = s.chain->handle_write(interceptor::InterceptorPacket{{}, std::move(packets), s.clock, ctx});
      !r)
    return r;
  s.drain_chain_writes();
  return {};
}

Result<void> Stack::write_receiver_rtcp(RTCRtpReceiverId receiver, Instant now,
                                        interceptor::RtcpList packets) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_receiver(receiver)) return fail("RTPReceiver not existed");
  if (!s.transport->media_ready()) return fail("DTLS transport is not connected");
  auto ctx = s.transport->peer_context().value_or(wire::TransportContext{});
  if (auto r = s.chain->handle_write(interceptor::InterceptorPacket{{}, std::move(packets), s.clock, ctx});
      !r)
    return r;
  s.drain_chain_writes();
  return {};
}
}  // namespace zelko::stack

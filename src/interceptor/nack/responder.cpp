/*
 * Stores outbound RTP packets of attached streams and answers inbound NACKs from that store.
 * handle_write copies a packet into its stream's buffer before passing it on; handle_read looks
 * for NACKs and lets answer queue the stored packets for writing. Resent packets go straight to
 * the write queue, not through handle_write, so they are not stored again.
 */
#include "interceptor/nack/responder.hpp"

#include "base/byte_io.hpp"

namespace zelko::interceptor::nack {

Result<void> NackResponderInterceptor::handle_read(InterceptorPacket packet) {
  if (const auto* list = packet.rtcp())
    for (const auto& p : *list)
      if (const auto* nack = std::get_if<wire::TransportLayerNack>(&p)) answer(*nack, packet.now);
  read_.push_back(std::move(packet));
  return {};
}

Result<void> NackResponderInterceptor::handle_write(InterceptorPacket packet) {
  if (const auto* rtp = packet.rtp())
    if (auto it = streams_.find(rtp->header.ssrc); it != streams_.end()) it->second.buffer.add(*rtp);
  write_.push_back(std::move(packet));
  return {};
}

void NackResponderInterceptor::answer(const wire::TransportLayerNack& nack, Instant now) {
  auto it = streams_.find(nack.media_ssrc);
  if (it == streams_.end() || !it->second.buffer.started()) return;
  Stream& stream = it->second;
  for (const auto& pair : nack.nacks) {
    for (std::uint16_t seq : pair.packet_list()) {
      // Numbers that were not sent or have left the buffer are skipped, and the rest of the NACK
      // is still answered.
      const wire::RtpPacket* stored = stream.buffer.get(seq);
      if (!stored) continue;
      wire::RtpPacket resent;
      if (stream.rtx_ssrc && stream.rtx_payload_type) {
        resent.header.marker = stored->header.marker;
        resent.header.payload_type = *stream.rtx_payload_type;
        // The retransmission stream numbers its packets on its own, so the receiver can't use this
        // number to find the original.
        resent.header.sequence_number = stream.rtx_sequence++;
        resent.header.timestamp = stored->header.timestamp;
        resent.header.ssrc = *stream.rtx_ssrc;
        std::vector<std::uint8_t> payload;
        payload.reserve(stored->payload.size() + 2);
        // The payload starts with the original sequence number in two big-endian bytes, which lets
        // the receiver restore the packet: number 258 gives bytes 1 and 2.
        be::put16(payload, stored->header.sequence_number);
        payload.insert(payload.end(), stored->payload.span().begin(), stored->payload.span().end());
        resent.payload = wire::SharedBytes(std::move(payload));
      } else {
        resent = *stored;
      }
      InterceptorPacket out = made_packet(std::move(resent), now);
      out.attributes.push_back({kResentAttributeKind, std::nullopt, nullptr});
      write_.push_back(std::move(out));
    }
  }
}

void NackResponderInterceptor::attach_local_stream(const StreamDescription& d) {
  if (!d.has_feedback("nack", "")) return;
  auto buffer = SendBuffer::create(settings_.size);
  // With a size the buffer refuses, the stream is not registered and its NACKs go unanswered.
  if (!buffer) return;
  streams_.insert_or_assign(d.ssrc, Stream{std::move(*buffer), d.rtx_ssrc, d.rtx_payload_type, 0});
}

void NackResponderInterceptor::detach_local_stream(const StreamDescription& d) { streams_.erase(d.ssrc); }

}  // namespace zelko::interceptor::nack

// Media on the stack: SRTP and SRTCP unprotected by the transport and handed to
// the media streams; what senders and receivers write.
#include "base/log.hpp"
#include "stack/stack_impl.hpp"
#include "wire/rtcp_packet.hpp"

namespace zelko::stack {

// Tells RTCP from RTP, removes the protection and hands the result to the media streams. A packet
// that fails to authenticate or parse is dropped without an error, since the network can deliver
// anything.
void Stack::Impl::handle_srtp(Instant now, std::span<const std::uint8_t> payload,
                              const wire::TransportContext& ctx) {
  if (!transport->keyed()) return;  // keys not there yet: nothing can be authenticated
  // The size as received, still protected, is what the counters use.
  const auto size = payload.size();
  if (wire::looks_like_rtcp(payload)) {
    auto plain = transport->unprotect_rtcp(payload);
    if (!plain) return;
    auto list = wire::parse_rtcp(*plain);
    if (!list) return;
    transport->count_received(size);
    media->handle_rtcp(now, std::move(*list), ctx);
  } else {
    auto plain = transport->unprotect_rtp(payload);
    if (!plain) return;
    // The packet shares the decrypted bytes: no copy on the way out.
    auto packet = wire::parse_rtp(std::move(*plain));
    if (!packet) return;
    // RTP is counted once a stream has claimed it, whereas RTCP is counted as soon as it parses.
    if (!media->handle_rtp(now, std::move(*packet), ctx, size, events)) return;
    transport->count_received(size);
  }
  // Reading a packet can leave the chain with messages for the application and replies for the
  // peer, so both are drained here.
  media->drain_chain(clock, *transport);
}

// --- the interface -----------------------------------------------------------

Result<void> Stack::write_rtp(RTCRtpSenderId sender, Instant now, wire::RtpPacket packet) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  // The handle is checked before the transport, so a stale sender is reported as such even while
  // DTLS is still connecting.
  if (!has_sender(sender)) return fail("RTPSender not existed");
  if (!s.transport->media_ready()) return fail("DTLS transport is not connected");
  return s.media->write_rtp(sender.index, s.clock, std::move(packet), *s.transport);
}

Result<void> Stack::write_rtcp(RTCRtpSenderId sender, Instant now, interceptor::RtcpList packets) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_sender(sender)) return fail("RTPSender not existed");
  if (!s.transport->media_ready()) return fail("DTLS transport is not connected");
  // The sender just has to exist: its index is not passed on, and the packets go through the chain
  // shared by the whole connection.
  return s.media->write_rtcp(s.clock, std::move(packets), *s.transport);
}

Result<void> Stack::write_receiver_rtcp(RTCRtpReceiverId receiver, Instant now,
                                        interceptor::RtcpList packets) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(now);
  if (!has_receiver(receiver)) return fail("RTPReceiver not existed");
  if (!s.transport->media_ready()) return fail("DTLS transport is not connected");
  return s.media->write_rtcp(s.clock, std::move(packets), *s.transport);
}

std::optional<MediaMessage> Stack::poll_media() { return impl_->media->poll_media(); }

}  // namespace zelko::stack

/*
 * Learns extension ids as streams attach, records an arrival for each read packet that carries the
 * number, and queues feedback on the write side when a tick is due. The packets themselves go on
 * to read_ or write_ unchanged. Nothing ticks until the first arrival, which creates the recorder
 * and sets next_tick_.
 */
#include "interceptor/twcc/receiver.hpp"

#include "base/byte_io.hpp"
#include "interceptor/random.hpp"

namespace zelko::interceptor::twcc {

void TwccReceiverInterceptor::attach_remote_stream(const StreamDescription& d) {
  for (const auto& e : d.rtp_header_extensions) {
    if (e.uri == kTransportCcUri && e.id != 0) {
      extension_ids_[d.ssrc] = e.id;
      fallback_extension_id_ = e.id;
      return;
    }
  }
}

void TwccReceiverInterceptor::detach_remote_stream(const StreamDescription& d) {
  extension_ids_.erase(d.ssrc);
  if (extension_ids_.empty()) fallback_extension_id_.reset();
}

void TwccReceiverInterceptor::record(const InterceptorPacket& packet, const wire::RtpPacket& rtp) {
  // An SSRC without an entry of its own falls back to the id found by the latest attach.
  std::optional<std::uint8_t> id = fallback_extension_id_;
  if (auto it = extension_ids_.find(rtp.header.ssrc); it != extension_ids_.end()) id = it->second;
  if (!id || !rtp.header.extension) return;
  const auto* ext = rtp.header.find_extension(*id);
  if (!ext || ext->payload.size() < 2) return;
  const std::uint16_t seq = be::u16(ext->payload.span(), 0);
  // Times count from this first packet, whose own arrival is therefore 0.
  if (!recorder_) {
    recorder_.emplace(random_u32());
    start_time_ = packet.now;
    next_tick_ = packet.now + settings_.interval;
  }
  const auto arrival =
      std::chrono::duration_cast<std::chrono::microseconds>(wire::elapsed_since(packet.now, *start_time_));
  recorder_->record(rtp.header.ssrc, seq, arrival.count());
}

Result<void> TwccReceiverInterceptor::handle_read(InterceptorPacket packet) {
  if (const auto* rtp = packet.rtp()) record(packet, *rtp);
  read_.push_back(std::move(packet));
  return {};
}

Result<void> TwccReceiverInterceptor::handle_write(InterceptorPacket packet) {
  write_.push_back(std::move(packet));
  return {};
}

Result<void> TwccReceiverInterceptor::handle_timeout(Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  if (recorder_)
    for (auto& fb : recorder_->build_feedback()) write_.push_back(made_packet(RtcpList{std::move(fb)}, now));
  // Counted from now, not from the missed tick, so a late call doesn't bring a burst of catch-up
  // ticks.
  next_tick_ = now + settings_.interval;
  return {};
}

}  // namespace zelko::interceptor::twcc

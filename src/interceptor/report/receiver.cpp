/*
 * Passes inbound RTP headers and sender reports to the stream with the matching SSRC, and queues
 * one receiver report per attached stream when a tick falls due. RTP of an attached stream arms
 * the timer; a sender report alone does not. Packets of unknown SSRCs just pass through.
 */
#include "interceptor/report/receiver.hpp"

#include "interceptor/random.hpp"

namespace zelko::interceptor::report {

Result<void> ReceiverReportInterceptor::handle_read(InterceptorPacket packet) {
  if (const auto* list = packet.rtcp()) {
    for (const auto& p : *list) {
      if (const auto* sr = std::get_if<wire::SenderReport>(&p)) {
        if (auto it = streams_.find(sr->ssrc); it != streams_.end())
          it->second.process_sender_report(packet.now, *sr);
      }
    }
  } else if (const auto* rtp = packet.rtp()) {
    if (auto it = streams_.find(rtp->header.ssrc); it != streams_.end()) {
      it->second.process_rtp(packet.now, rtp->header);
      if (!next_tick_) next_tick_ = packet.now + settings_.interval;
    }
  }
  read_.push_back(std::move(packet));
  return {};
}

Result<void> ReceiverReportInterceptor::handle_write(InterceptorPacket packet) {
  write_.push_back(std::move(packet));
  return {};
}

Result<void> ReceiverReportInterceptor::handle_timeout(Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  // Counted from now, so a late call moves the later ticks as well.
  next_tick_ = now + settings_.interval;
  for (auto& [ssrc, stream] : streams_) write_.push_back(made_packet(RtcpList{stream.report(now)}, now));
  return {};
}

void ReceiverReportInterceptor::attach_remote_stream(const StreamDescription& d) {
  // The stream reports under an SSRC drawn here. Attaching the same SSRC again replaces the stream
  // and its statistics.
  streams_.insert_or_assign(d.ssrc, ReceiverStream(d.ssrc, random_u32(), static_cast<double>(d.clock_rate)));
}

void ReceiverReportInterceptor::detach_remote_stream(const StreamDescription& d) { streams_.erase(d.ssrc); }

}  // namespace zelko::interceptor::report

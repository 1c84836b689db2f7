/*
 * Feeds outbound RTP packets of attached streams to their sender statistics and queues sender
 * reports when a tick falls due. The first such packet arms the timer, and handle_timeout rearms
 * it. Inbound packets pass straight through.
 */
#include "interceptor/report/sender.hpp"

namespace zelko::interceptor::report {

SenderReportInterceptor::SenderReportInterceptor(SenderReportSettings settings)
    : settings_(std::move(settings)) {
  // Filled in here so that handle_write can pass on a callable clock without checking.
  if (!settings_.wall_clock) settings_.wall_clock = [] { return std::chrono::system_clock::now(); };
}

Result<void> SenderReportInterceptor::handle_read(InterceptorPacket packet) {
  read_.push_back(std::move(packet));
  return {};
}

Result<void> SenderReportInterceptor::handle_write(InterceptorPacket packet) {
  if (const auto* rtp = packet.rtp()) {
    if (auto it = streams_.find(rtp->header.ssrc); it != streams_.end()) {
      it->second.process_rtp(packet.now, *rtp, settings_.wall_clock);
      if (!next_tick_) next_tick_ = packet.now + settings_.interval;
    }
  }
  write_.push_back(std::move(packet));
  return {};
}

Result<void> SenderReportInterceptor::handle_timeout(Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  // Counted from now, so ticks missed by a late call are not made up.
  next_tick_ = now + settings_.interval;
  for (auto& [ssrc, stream] : streams_)
    if (auto sr = stream.report(now)) write_.push_back(made_packet(RtcpList{std::move(*sr)}, now));
  return {};
}

void SenderReportInterceptor::attach_local_stream(const StreamDescription& d) {
  // Attaching an SSRC again starts over with a new stream state.
  streams_.insert_or_assign(
      d.ssrc, SenderStream(d.ssrc, static_cast<double>(d.clock_rate), settings_.time_every_packet));
}

void SenderReportInterceptor::detach_local_stream(const StreamDescription& d) { streams_.erase(d.ssrc); }

}  // namespace zelko::interceptor::report

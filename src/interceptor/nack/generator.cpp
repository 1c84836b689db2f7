/*
 * Feeds the sequence numbers of inbound RTP packets into one receive log per attached SSRC, and
 * turns the gaps into NACK packets on the write queue when a tick falls due. The first logged
 * packet arms the timer, and handle_timeout rearms it from then on. Logs and request counts are
 * both keyed by SSRC, so detaching a stream erases both.
 */
#include "interceptor/nack/generator.hpp"

#include <unordered_set>

#include "interceptor/random.hpp"

namespace zelko::interceptor::nack {

NackGeneratorInterceptor::NackGeneratorInterceptor(NackGeneratorSettings settings)
    : settings_(settings), sender_ssrc_(random_u32()) {}

Result<void> NackGeneratorInterceptor::handle_read(InterceptorPacket packet) {
  if (const auto* rtp = packet.rtp()) {
    if (auto it = logs_.find(rtp->header.ssrc); it != logs_.end()) {
      it->second.add(rtp->header.sequence_number);
      if (!next_tick_) next_tick_ = packet.now + settings_.interval;
    }
  }
  read_.push_back(std::move(packet));
  return {};
}

Result<void> NackGeneratorInterceptor::handle_write(InterceptorPacket packet) {
  write_.push_back(std::move(packet));
  return {};
}

Result<void> NackGeneratorInterceptor::handle_timeout(Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  // The next tick counts from now, not from the due time, so a late call shifts later ticks
  // instead of causing a burst.
  next_tick_ = now + settings_.interval;
  for (auto& [ssrc, log] : logs_) {
    auto missing = log.missing(settings_.held_back);
    if (missing.empty()) {
      request_counts_.erase(ssrc);
      continue;
    }
    auto& counts = request_counts_[ssrc];
    std::vector<std::uint16_t> ask;
    if (settings_.nack_limit != 0) {
      for (auto s : missing) {
        auto& c = counts[s];
        // With a limit of 2, a number that stays missing is asked for at two ticks and then left
        // out of ask.
        if (c < settings_.nack_limit) {
          ++c;
          ask.push_back(s);
        }
      }
      if (ask.empty()) continue;
    } else {
      ask = missing;
    }
    // Drops the counts of numbers that arrived or left the window, so they do not pile up.
    const std::unordered_set<std::uint16_t> still(missing.begin(), missing.end());
    std::erase_if(counts, [&](const auto& kv) { return !still.contains(kv.first); });

    wire::TransportLayerNack nack;
    nack.sender_ssrc = sender_ssrc_;
    nack.media_ssrc = ssrc;
    nack.nacks = wire::nack_pairs_from_sequence_numbers(ask);
    write_.push_back(made_packet(RtcpList{std::move(nack)}, now));
  }
  return {};
}

void NackGeneratorInterceptor::attach_remote_stream(const StreamDescription& d) {
  if (!d.has_feedback("nack", "")) return;
  if (auto log = ReceiveLog::create(settings_.log_size)) logs_.insert_or_assign(d.ssrc, std::move(*log));
}

void NackGeneratorInterceptor::detach_remote_stream(const StreamDescription& d) {
  logs_.erase(d.ssrc);
  request_counts_.erase(d.ssrc);
}

}  // namespace zelko::interceptor::nack

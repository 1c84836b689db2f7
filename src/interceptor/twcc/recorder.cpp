/*
 * Puts each arrival on an unbroken 64-bit number line and reports from window_start_ onwards.
 * build_feedback opens as many packets as the deltas need and moves window_start_ past the last
 * number reported; a later arrival with a lower number pulls it back, so that range is covered
 * again.
 */
#include "interceptor/twcc/recorder.hpp"

#include <algorithm>

#include "interceptor/twcc/feedback_builder.hpp"

namespace zelko::interceptor::twcc {
namespace {

constexpr std::int64_t kKeepUs = 500000;  // arrivals older than this go once reported

}  // namespace

void Recorder::record(std::uint32_t ssrc, std::uint16_t s, std::int64_t a) {
  media_ssrc_ = ssrc;
  std::int64_t u = s;
  if (last_unwrapped_) {
    // Takes the shorter way round: after 65535, s = 2 gives d = -65533, then 3, so u = 65538.
    std::int64_t d = std::int64_t{s} - (*last_unwrapped_ & 0xFFFF);
    if (d < -32768) d += 65536;
    if (d >= 32769) d -= 65536;
    u = *last_unwrapped_ + d;
  }
  last_unwrapped_ = u;
  if (window_start_) {
    // Prunes only when nothing awaits a report.
    if (a >= kKeepUs && *window_start_ >= arrivals_.end()) arrivals_.remove_old(u, a - kKeepUs);
    window_start_ = std::min(*window_start_, u);
  } else {
    window_start_ = u;
  }
  if (arrivals_.has_received(u)) return;  // the first arrival counts
  arrivals_.add(u, a);
  if (*window_start_ < arrivals_.begin()) window_start_ = arrivals_.begin();
}

std::vector<wire::TransportLayerCc> Recorder::build_feedback() {
  std::vector<wire::TransportLayerCc> out;
  if (!window_start_) return out;
  std::int64_t b = *window_start_;
  while (b < arrivals_.end()) {
    std::optional<FeedbackBuilder> builder;
    std::int64_t next = b;
    for (std::int64_t x = std::max(b, arrivals_.begin()); x < arrivals_.end(); ++x) {
      if (!arrivals_.has_received(x)) continue;
      const std::int64_t a = arrivals_.at(x);
      const auto seq16 = static_cast<std::uint16_t>(x & 0xFFFF);
      if (!builder) {
        builder.emplace(sender_ssrc_, media_ssrc_, fb_pkt_count_,
                        static_cast<std::uint16_t>(std::max(x - 32766, b) & 0xFFFF), a);
        ++fb_pkt_count_;
        builder->add(seq16, a);
      } else if (!builder->add(seq16, a)) {
        // The delta does not fit, so next stays just after the last number taken and another
        // builder starts there with its own reference time.
        break;
      }
      next = x + 1;
    }
    window_start_ = next;
    // Without a builder next equals b, and going on would loop forever.
    if (!builder) break;
    out.push_back(builder->finish());
    b = next;
  }
  return out;
}

}  // namespace zelko::interceptor::twcc

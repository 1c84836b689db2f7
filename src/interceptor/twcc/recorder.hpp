#pragma once
// Unwraps transport-wide sequence numbers, keeps their arrival times and the
// window not yet reported, and builds the feedback packets for one tick.
#include <cstdint>
#include <optional>
#include <vector>

#include "interceptor/twcc/arrival_time_map.hpp"
#include "wire/rtcp_twcc.hpp"

namespace zelko::interceptor::twcc {

class Recorder {
 public:
  explicit Recorder(std::uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

  void record(std::uint32_t ssrc, std::uint16_t seq, std::int64_t arrival_us);
  std::vector<wire::TransportLayerCc> build_feedback();

  const ArrivalTimeMap& arrivals() const { return arrivals_; }
  std::optional<std::int64_t> window_start() const { return window_start_; }

 private:
  std::optional<std::int64_t> last_unwrapped_;
  std::optional<std::int64_t> window_start_;
  ArrivalTimeMap arrivals_;
  std::uint32_t sender_ssrc_;
  std::uint32_t media_ssrc_ = 0;
  std::uint8_t fb_pkt_count_ = 0;
};

}  // namespace zelko::interceptor::twcc

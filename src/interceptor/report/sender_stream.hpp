#pragma once
// Per local stream: packet and octet counts and the timing reference (an RTP
// timestamp, the monotonic and wall-clock instants of its first packet) from
// which a sender report's NTP and RTP times are extrapolated.
#include <chrono>
#include <cstdint>
#include <optional>

#include "interceptor/interceptor.hpp"
#include "wire/rtcp_reports.hpp"

namespace zelko::interceptor::report {

using WallTime = std::chrono::system_clock::time_point;

class SenderStream {
 public:
  SenderStream(std::uint32_t ssrc, double clock_rate, bool time_every_packet);

  // `wall` is read only when the timing reference moves.
  template <class WallClock>
  void process_rtp(Instant now, const wire::RtpPacket& p, WallClock&& wall) {
    if (moves_reference(p)) set_reference(now, p.header.timestamp, wall());
    count(p.payload.size());
  }
  std::optional<wire::SenderReport> report(Instant now) const;

  std::uint32_t packet_count() const { return packet_count_; }
  std::uint32_t octet_count() const { return octet_count_; }

 private:
  bool moves_reference(const wire::RtpPacket& p);
  void set_reference(Instant now, std::uint32_t timestamp, WallTime wall);
  void count(std::size_t payload);

  std::uint32_t ssrc_;
  double clock_rate_;
  bool time_every_packet_;
  bool started_ = false;
  std::uint16_t last_sequence_ = 0;
  std::uint32_t last_rtp_timestamp_ = 0;
  std::optional<Instant> last_rtp_time_;
  std::optional<std::chrono::nanoseconds> last_rtp_system_time_;  // since 1970
  std::uint32_t packet_count_ = 0;
  std::uint32_t octet_count_ = 0;
};

}  // namespace zelko::interceptor::report

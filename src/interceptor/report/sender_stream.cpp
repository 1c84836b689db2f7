/*
 * Keeps a reference that ties an RTP timestamp to a local instant and a wall clock time, along
 * with packet and octet counts. moves_reference tells whether a packet should become the
 * reference, set_reference stores it, and report projects it forward to the time of the report.
 */
#include "interceptor/report/sender_stream.hpp"

#include <cmath>

#include "base/log.hpp"

namespace zelko::interceptor::report {
namespace {

constexpr std::uint64_t kNtpEpochOffset = 2208988800ULL;  // 1900 to 1970

}  // namespace

SenderStream::SenderStream(std::uint32_t ssrc, double clock_rate, bool time_every_packet)
    : ssrc_(ssrc), clock_rate_(clock_rate), time_every_packet_(time_every_packet) {}

bool SenderStream::moves_reference(const wire::RtpPacket& p) {
  const std::uint16_t s = p.header.sequence_number;
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(s - last_sequence_));
  // Repeated and older packets leave the reference alone unless time_every_packet_ is set.
  if (started_ && (s == last_sequence_ || diff < 0) && !time_every_packet_) return false;
  started_ = true;
  last_sequence_ = s;
  // Packets that share a timestamp, such as those of one video frame, keep the reference of the
  // first.
  return !last_rtp_time_ || p.header.timestamp != last_rtp_timestamp_;
}

void SenderStream::set_reference(Instant now, std::uint32_t timestamp, WallTime wall) {
  last_rtp_timestamp_ = timestamp;
  last_rtp_time_ = now;
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  // Times before 1970 become 0, as report converts the value to unsigned.
  last_rtp_system_time_ = since_1970.count() < 0 ? std::chrono::nanoseconds(0) : since_1970;
}

void SenderStream::count(std::size_t payload) {
  packet_count_ += 1;
  if (payload < (std::size_t{1} << 32)) {
    octet_count_ += static_cast<std::uint32_t>(payload);
  } else {
    ZLOG_WARN("quorbel::report::sender_stream", "packet payload larger than 32 bits");
    octet_count_ += 0xFFFFFFFFu;
  }
}

std::optional<wire::SenderReport> SenderStream::report(Instant now) const {
  if (!last_rtp_time_ || !last_rtp_system_time_) return std::nullopt;
  const Duration elapsed = wire::elapsed_since(now, *last_rtp_time_);
  // Adds the elapsed time to the stored wall time, so a clock step after the reference has no
  // effect here.
  const auto wall = *last_rtp_system_time_ + elapsed;
  const std::uint64_t secs = static_cast<std::uint64_t>(wall.count() / 1'000'000'000);
  const std::uint64_t nanos = static_cast<std::uint64_t>(wall.count() % 1'000'000'000);
  // Seconds since 1900 fill the upper half and the fraction the lower: 500,000,000 ns gives
  // 0x80000000. The shift fits, as nanos is below 2^30.
  const std::uint64_t ntp =
      ((secs + kNtpEpochOffset) & 0xFFFFFFFFULL) << 32 | (nanos << 32) / 1'000'000'000ULL;

  double units = std::chrono::duration<double>(elapsed).count() * clock_rate_;
  if (std::isnan(units) || units < 0) units = 0;
  if (units > 4294967295.0) units = 4294967295.0;

  wire::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = ntp;
  // Advances the timestamp by the same elapsed time: 0.5 s at 90000 Hz adds 45000. The sum wraps
  // at 32 bits, as RTP timestamps do.
  sr.rtp_time = last_rtp_timestamp_ + static_cast<std::uint32_t>(units);
  sr.packet_count = packet_count_;
  sr.octet_count = octet_count_;
  return sr;
}

}  // namespace zelko::interceptor::report

/*
 * Holds the reception state of one remote stream between reports. The flags form a ring indexed by
 * the sequence number modulo 8192, and the two sequence fields mark the newest number and where
 * the previous report ended. report moves that end mark, so calling it has an effect on the next
 * interval.
 */
#pragma once
// Per remote stream: which sequence numbers arrived (8192 flags), losses,
// wraps, interarrival jitter and the newest sender report, for one reception
// report block per interval.
#include <array>
#include <cstdint>
#include <optional>

#include "interceptor/interceptor.hpp"
#include "wire/rtcp_reports.hpp"

namespace zelko::interceptor::report {

class ReceiverStream {
 public:
  ReceiverStream(std::uint32_t ssrc, std::uint32_t receiver_ssrc, double clock_rate);

  void process_rtp(Instant now, const wire::RtpHeader& header);
  void process_sender_report(Instant now, const wire::SenderReport& sr);
  wire::ReceiverReport report(Instant now);

  std::uint32_t receiver_ssrc() const { return receiver_ssrc_; }
  std::uint32_t total_lost() const { return total_lost_; }
  double jitter() const { return jitter_; }

 private:
  // A multiple of 64 that divides 65536, so slots stay consecutive when sequence numbers wrap.
  static constexpr std::size_t kBits = 8192;
  bool bit(std::uint16_t s) const { return (received_[(s % kBits) / 64] >> (s % 64)) & 1; }
  void set_bit(std::uint16_t s) { received_[(s % kBits) / 64] |= std::uint64_t{1} << (s % 64); }
  void clear_bit(std::uint16_t s) { received_[(s % kBits) / 64] &= ~(std::uint64_t{1} << (s % 64)); }

  std::uint32_t ssrc_;
  std::uint32_t receiver_ssrc_;
  double clock_rate_;
  std::array<std::uint64_t, kBits / 64> received_{};
  std::uint16_t last_sequence_ = 0;
  std::uint16_t last_report_sequence_ = 0;
  // The upper 16 bits of the extended highest sequence number.
  std::uint16_t cycles_ = 0;
  std::uint32_t total_lost_ = 0;
  double jitter_ = 0;
  std::uint32_t last_rtp_timestamp_ = 0;
  // Empty until the first packet, which process_rtp uses to tell the first from later ones.
  std::optional<Instant> last_arrival_;
  std::uint32_t last_sender_report_ = 0;
  std::optional<Instant> last_sender_report_time_;
};

}  // namespace zelko::interceptor::report

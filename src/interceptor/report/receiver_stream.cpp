/*
 * Turns the packets of one remote stream into reception statistics. process_rtp updates the
 * arrival flags, the wrap count and the jitter; process_sender_report remembers the newest sender
 * report; report counts the losses since the previous report and then starts a new interval.
 * Arithmetic on sequence numbers is cut to 16 bits so that it holds across a wrap.
 */
#include "interceptor/report/receiver_stream.hpp"

#include <algorithm>
#include <cmath>

namespace zelko::interceptor::report {
namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Converting a double outside the target's range is undefined in C++, so NaN and negative values
// become 0 and large ones the maximum.
std::uint32_t clamp_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

ReceiverStream::ReceiverStream(std::uint32_t ssrc, std::uint32_t receiver_ssrc, double clock_rate)
    : ssrc_(ssrc), receiver_ssrc_(receiver_ssrc), clock_rate_(clock_rate) {}

void ReceiverStream::process_rtp(Instant now, const wire::RtpHeader& h) {
  const std::uint16_t s = h.sequence_number;
  const std::uint32_t t = h.timestamp;
  if (!last_arrival_) {
    set_bit(s);
    last_sequence_ = s;
    // One before the first packet, so that the first packet counts as expected.
    last_report_sequence_ = static_cast<std::uint16_t>(s - 1);
  } else {
    // A late packet in an already reported range was counted lost: take it back.
    if (s != last_sequence_ && static_cast<std::uint16_t>(last_sequence_ - s) < kBits &&
        static_cast<std::int16_t>(static_cast<std::uint16_t>(last_report_sequence_ - s)) >= 0 && !bit(s)) {
      if (total_lost_ > 0) total_lost_ -= 1;
    }
    set_bit(s);
    const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(s - last_sequence_));
    if (s != last_sequence_ && ahead > 0) {
      // A newer number that is numerically smaller means a wrap: from 65535 to 2, ahead is 3 and
      // cycles_ goes up by one.
      if (s < last_sequence_) cycles_ += 1;
      if (ahead - 1 >= static_cast<int>(kBits)) {
        received_.fill(0);
        set_bit(s);
      } else {
        // These flags may still be set from numbers 8192 earlier and would hide a loss.
        for (std::uint16_t x = static_cast<std::uint16_t>(last_sequence_ + 1); x != s; ++x) clear_bit(x);
      }
      last_sequence_ = s;
    }
    // Jitter compares the spacing of arrivals with that of RTP timestamps, in clock units. At 8000
    // Hz, a packet 25 ms later with a timestamp 160 higher gives 200 - 160 = 40, which raises a
    // jitter of 0 to 2.5.
    const double arrival = seconds(wire::elapsed_since(now, *last_arrival_)) * clock_rate_;
    const auto sent = static_cast<std::int32_t>(t - last_rtp_timestamp_);
    const double d = std::abs(arrival - static_cast<double>(sent));
    jitter_ += (d - jitter_) * 0.0625;
  }
  last_rtp_timestamp_ = t;
  last_arrival_ = now;
}

void ReceiverStream::process_sender_report(Instant now, const wire::SenderReport& sr) {
  // Keeps the middle 32 bits of the NTP time: the low half of the seconds and the high half of the
  // fraction.
  last_sender_report_ = static_cast<std::uint32_t>(sr.ntp_time >> 16);
  last_sender_report_time_ = now;
}

wire::ReceiverReport ReceiverStream::report(Instant now) {
  std::uint32_t lost = 0;
  const auto span = static_cast<std::uint16_t>(last_sequence_ - last_report_sequence_);
  // Stops before last_sequence_, which is known to have arrived.
  for (std::uint32_t i = 1; i < span; ++i)
    if (!bit(static_cast<std::uint16_t>(last_report_sequence_ + i))) ++lost;
  // The wire field is a signed 24-bit number: the count stops at its largest positive value.
  total_lost_ = std::min<std::uint32_t>(total_lost_ + lost, wire::kMaxTotalLost);

  std::uint32_t delay = 0;
  if (last_sender_report_time_)
    delay = clamp_u32(seconds(wire::elapsed_since(now, *last_sender_report_time_)) * 65536.0);

  std::uint8_t fraction = 0;
  const auto expected = static_cast<std::uint16_t>(last_sequence_ - last_report_sequence_);
  if (expected != 0) {
    // Loss in 256ths: 2 lost of 10 expected gives 51.2, sent as 51.
    const double f = static_cast<double>(std::min<std::uint32_t>(lost, 0xFFFFFF)) * 256.0 / expected;
    fraction = static_cast<std::uint8_t>(std::clamp(f, 0.0, 255.0));
  }

  wire::ReceptionReport block;
  block.ssrc = ssrc_;
  block.fraction_lost = fraction;
  block.total_lost = static_cast<std::int32_t>(total_lost_);
  block.last_sequence_number = std::uint32_t{cycles_} << 16 | last_sequence_;
  block.jitter = clamp_u32(jitter_);
  block.last_sender_report = last_sender_report_;
  block.delay = delay;
  last_report_sequence_ = last_sequence_;

  wire::ReceiverReport rr;
  rr.ssrc = receiver_ssrc_;
  rr.reports.push_back(block);
  return rr;
}

}  // namespace zelko::interceptor::report

/*
 * Makes RTP and RTCP packets stamped with chosen instants and empties an interceptor's queues, so
 * a test can push, drain and compare. Times count from one fixed start and no real clock is read,
 * which keeps results repeatable. Draining removes what it returns, so a second drain shows just
 * what was produced in between.
 */
#pragma once
// Small builders for interceptor tests.
#include <chrono>

#include "interceptor/interceptor.hpp"

namespace zelko::interceptor::testing {

// An hour past a default Instant, so that time 0 of a test differs from an unset value.
inline Instant t0() { return Instant{} + std::chrono::hours(1); }
inline Instant at_ms(std::int64_t ms) { return t0() + std::chrono::milliseconds(ms); }

inline InterceptorPacket rtp(std::uint32_t ssrc, std::uint16_t seq, Instant now, std::uint32_t ts = 0,
                             std::size_t payload = 10) {
  wire::RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>(payload, 0xAB));
  return InterceptorPacket{{}, std::move(p), now, placeholder_transport()};
}

inline InterceptorPacket rtcp(RtcpList list, Instant now, std::vector<PacketAttribute> attrs = {}) {
  return InterceptorPacket{std::move(attrs), std::move(list), now, placeholder_transport()};
}

inline std::vector<InterceptorPacket> drain_write(Interceptor& i) {
  std::vector<InterceptorPacket> out;
  while (auto p = i.poll_write()) out.push_back(std::move(*p));
  return out;
}

inline std::vector<InterceptorPacket> drain_read(Interceptor& i) {
  std::vector<InterceptorPacket> out;
  while (auto p = i.poll_read()) out.push_back(std::move(*p));
  return out;
}

// Copies the matching records in order and skips RTP packets, so the result stays valid when the
// argument is a temporary from drain_write.
template <class T>
std::vector<T> rtcp_of(const std::vector<InterceptorPacket>& packets) {
  std::vector<T> out;
  for (const auto& p : packets)
    if (const auto* l = p.rtcp())
      for (const auto& r : *l)
        if (const auto* x = std::get_if<T>(&r)) out.push_back(*x);
  return out;
}

}  // namespace zelko::interceptor::testing

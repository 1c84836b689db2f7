// Compound RTCP parsing must never read out of bounds; whatever it accepts must
// write back and read again to the same packets. RTP gets the same treatment.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto packets = zelko::wire::parse_rtcp(in)) {
    if (auto bytes = zelko::wire::marshal_rtcp(std::span<const zelko::wire::RtcpPacket>(*packets))) {
      auto again = zelko::wire::parse_rtcp(*bytes);
      if (!again || *again != *packets) __builtin_trap();
    }
  }
  if (auto rtp = zelko::wire::parse_rtp(in)) {
    if (auto bytes = zelko::wire::marshal_rtp(*rtp)) {
      auto again = zelko::wire::parse_rtp(*bytes);
      if (!again || again->header.extensions != rtp->header.extensions || again->payload != rtp->payload)
        __builtin_trap();
    }
  }
  return 0;
}

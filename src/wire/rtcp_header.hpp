#pragma once
// The 4-byte common header of every RTCP packet (RFC 3550 §6.4).
#include <cstdint>
#include <span>
#include <vector>

namespace zelko::wire {

namespace rtcp_type {
inline constexpr std::uint8_t kSenderReport = 200;
inline constexpr std::uint8_t kReceiverReport = 201;
inline constexpr std::uint8_t kSourceDescription = 202;
inline constexpr std::uint8_t kGoodbye = 203;
inline constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB
}  // namespace rtcp_type

struct RtcpHeader {
  bool padding = false;
  std::uint8_t count = 0;  // report count, source count or feedback format (5 bits)
  std::uint8_t packet_type = 0;
  std::uint16_t length = 0;  // in 32-bit words, minus one
};

// Appends a header whose length is patched by finish_rtcp_packet.
std::size_t begin_rtcp_packet(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t packet_type);
// Pads the packet opened at `start` to a word boundary with RTCP padding
// (P bit and count byte) when `use_padding`, else with zero bytes, and writes its length.
void finish_rtcp_packet(std::vector<std::uint8_t>& out, std::size_t start, bool use_padding = false);

}  // namespace zelko::wire

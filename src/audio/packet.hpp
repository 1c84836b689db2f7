#pragma once
// Fixed-size slot in which Opus packets cross threads, and the rings that carry them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/spsc_ring.hpp"

namespace zelko::audio::packet {

inline constexpr std::size_t kPayloadBytes = 512;
inline constexpr std::size_t kRingSlots = 64;

struct AudioPacket {
  std::array<std::uint8_t, kPayloadBytes> payload{};
  std::uint16_t seq = 0;
  std::uint16_t len = 0;
  // Outgoing packets: the frames the capture chain has chosen not to send so far
  // (muted, voice gate shut), wrapping as seq does. The difference between two
  // packets is silence we chose, not time the send path lost. 0 on incoming rings.
  std::uint16_t withheld = 0;

  // Data beyond 512 bytes is cut off.
  static AudioPacket make(std::uint16_t seq, std::span<const std::uint8_t> data, std::uint16_t withheld = 0) {
    AudioPacket p;
    p.seq = seq;
    p.withheld = withheld;
    p.len = static_cast<std::uint16_t>(std::min(data.size(), kPayloadBytes));
    std::copy_n(data.begin(), p.len, p.payload.begin());
    return p;
  }
  std::span<const std::uint8_t> data() const {
    return {payload.data(), std::min<std::size_t>(len, kPayloadBytes)};
  }
};

using PacketProducer = RingProducer<AudioPacket>;
using PacketConsumer = RingConsumer<AudioPacket>;
inline std::pair<PacketProducer, PacketConsumer> make_packet_ring() {
  return make_ring<AudioPacket>(kRingSlots);
}

}  // namespace zelko::audio::packet

#pragma once
// TURN ChannelData framing (RFC 5766 §11.4): channel number, data length, data,
// zero padding to a multiple of 4 bytes (over UDP as well).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelko::wire {

inline constexpr std::uint16_t kMinChannelNumber = 0x4000;
inline constexpr std::uint16_t kMaxChannelNumber = 0x7FFF;

struct ChannelDataView {
  std::uint16_t number = 0;
  std::span<const std::uint8_t> data;  // exactly the length field's bytes; padding left out
};

// A ChannelData message: at least 4 bytes, a number in 0x4000..0x7FFF and a length
// that fits the datagram. Anything else is not ChannelData.
std::optional<ChannelDataView> parse_channel_data(std::span<const std::uint8_t> datagram);

// Writes the whole message into `out`, replacing what it held.
void encode_channel_data(std::uint16_t number, std::span<const std::uint8_t> data,
                         std::vector<std::uint8_t>& out);

}  // namespace zelko::wire

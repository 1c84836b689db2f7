#pragma once
// Data-channel options as create_data_channel takes them.
#include <cstdint>
#include <optional>
#include <string>

namespace zelko::stack {

struct RTCDataChannelInit {
  std::optional<bool> ordered;
  std::optional<std::uint16_t> max_packet_life_time;  // ms
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
  std::optional<bool> negotiated;
  std::optional<std::uint16_t> id;
};

}  // namespace zelko::stack

#pragma once
// The item of a data channel's queue: a message, or one of the stack's
// data-channel state events for the channel.
#include <cstdint>
#include <optional>
#include <vector>

#include "stack/data_channel_types.hpp"

namespace zelko::webrtc::data_channel {

using DataChannelId = std::uint16_t;

inline constexpr std::size_t kDataChannelQueue = 256;

struct DataChannelEvent {
  // 0 binary message, 1 text message, 2 + k the stack's state event of kind k
  // (kind 0, tag 2, is open).
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> payload;

  static DataChannelEvent message(bool is_string, std::vector<std::uint8_t> data) {
    return {static_cast<std::uint8_t>(is_string ? 1 : 0), std::move(data)};
  }
  static DataChannelEvent state(std::uint8_t kind) { return {static_cast<std::uint8_t>(2 + kind), {}}; }

  static DataChannelEvent state(stack::DataChannelEventKind kind) {
    return state(static_cast<std::uint8_t>(kind));
  }

  bool is_message() const { return tag < 2; }
  bool is_text() const { return tag == 1; }
  // The stack's kind of a state event (open, close, buffered amount low or high); none for a message.
  std::optional<stack::DataChannelEventKind> state_kind() const {
    if (is_message()) return std::nullopt;
    return static_cast<stack::DataChannelEventKind>(tag - 2);
  }
  bool is_open() const { return tag == 2; }
  bool operator==(const DataChannelEvent&) const = default;
};

}  // namespace zelko::webrtc::data_channel

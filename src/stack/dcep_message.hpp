#pragma once
// The data channel establishment protocol's two messages, and the payload
// protocol identifiers data channels use on SCTP.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zelko::stack::dcep {

namespace ppid {
inline constexpr std::uint32_t kControl = 50;
inline constexpr std::uint32_t kString = 51;
inline constexpr std::uint32_t kBinary = 53;
inline constexpr std::uint32_t kStringEmpty = 56;
inline constexpr std::uint32_t kBinaryEmpty = 57;
}  // namespace ppid

enum class ChannelType : std::uint8_t {
  Reliable = 0x00,
  PartialReliableRexmit = 0x01,
  PartialReliableTimed = 0x02,
  ReliableUnordered = 0x80,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimedUnordered = 0x82,
};

struct Open {
  ChannelType channel_type = ChannelType::Reliable;
  std::uint16_t priority = 256;
  std::uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (static_cast<std::uint8_t>(channel_type) & 0x80) == 0; }
};

struct Ack {};

using Message = std::variant<Open, Ack>;

// The bytes of an SCTP message with the control identifier.
Result<Message> parse(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode(const Open& open);
std::vector<std::uint8_t> encode_ack();

}  // namespace zelko::stack::dcep

/*
 * Turns data channel control messages into an open request or an acknowledgement, and back into
 * bytes. Parsing checks the type and the fixed header before any field is read, because the read
 * helpers do no bounds checks of their own. Numbers are big-endian in both directions, and no
 * state is kept between calls.
 */
#include "stack/dcep_message.hpp"

namespace zelko::stack::dcep {

namespace {

constexpr std::uint8_t kTypeAck = 0x02;
constexpr std::uint8_t kTypeOpen = 0x03;
// Type, channel type, priority (2), reliability (4) and two lengths (2 each) make 12 bytes before
// the text.
constexpr std::size_t kOpenHeader = 12;

std::uint16_t dcep_read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
// Each byte is widened before its shift, so a high top byte does not land in the sign bit of an
// int.
std::uint32_t dcep_read32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}
void dcep_put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The enum has a fixed underlying type, so casting an unlisted byte such as 0x03 is well defined
// and falls through to false.
bool dcep_known_type(std::uint8_t t) {
  switch (static_cast<ChannelType>(t)) {
    case ChannelType::Reliable:
    case ChannelType::PartialReliableRexmit:
    case ChannelType::PartialReliableTimed:
    case ChannelType::ReliableUnordered:
    case ChannelType::PartialReliableRexmitUnordered:
    case ChannelType::PartialReliableTimedUnordered:
      return true;
  }
  return false;
}

}  // namespace

Result<Message> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("empty DCEP message");
  if (bytes[0] == kTypeAck) return Ack{};
  if (bytes[0] != kTypeOpen) return fail("unknown DCEP message type");
  if (bytes.size() < kOpenHeader) return fail("DCEP open message too short");
  if (!dcep_known_type(bytes[1])) return fail("unknown data channel type");
  Open open;
  open.channel_type = static_cast<ChannelType>(bytes[1]);
  open.priority = dcep_read16(bytes, 2);
  open.reliability_parameter = dcep_read32(bytes, 4);
  const std::size_t label_len = dcep_read16(bytes, 8);
  const std::size_t protocol_len = dcep_read16(bytes, 10);
  // The size must match exactly: a 5-byte label with no protocol needs 17 bytes, and trailing
  // bytes are refused. This also bounds the two reads below.
  if (bytes.size() != kOpenHeader + label_len + protocol_len)
    return fail("DCEP open message lengths disagree");
  const auto* text = bytes.data() + kOpenHeader;
  open.label.assign(text, text + label_len);
  open.protocol.assign(text + label_len, text + label_len + protocol_len);
  return open;
}

// Label and protocol must each fit in 65535 bytes, as their lengths are written in 16 bits.
std::vector<std::uint8_t> encode(const Open& open) {
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kTypeOpen);
  out.push_back(static_cast<std::uint8_t>(open.channel_type));
  dcep_put16(out, open.priority);
  dcep_put16(out, static_cast<std::uint16_t>(open.reliability_parameter >> 16));
  dcep_put16(out, static_cast<std::uint16_t>(open.reliability_parameter));
  dcep_put16(out, static_cast<std::uint16_t>(open.label.size()));
  dcep_put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<std::uint8_t> encode_ack() { return {kTypeAck}; }

}  // namespace zelko::stack::dcep

#pragma once
// One RTCP packet of any kind, and compound packets (RFC 3550 §6.1). Kinds this
// codec does not read are kept raw, header included, and written back unchanged.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "wire/rtcp_feedback.hpp"
#include "wire/rtcp_header.hpp"
#include "wire/rtcp_reports.hpp"
#include "wire/rtcp_source.hpp"
#include "wire/rtcp_twcc.hpp"

namespace zelko::wire {

struct RawRtcpPacket {
  std::vector<std::uint8_t> bytes;  // the whole packet, header and padding included
  std::uint8_t packet_type() const { return bytes.size() > 1 ? bytes[1] : 0; }
  bool operator==(const RawRtcpPacket&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, TransportLayerNack,
                                PictureLossIndication, TransportLayerCc, RawRtcpPacket>;

// Every packet of the compound must be whole: version 2, a length inside the
// datagram, padding inside the packet. Nothing of a bad compound is returned.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> datagram);
Result<void> marshal_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out);
Result<std::vector<std::uint8_t>> marshal_rtcp(std::span<const RtcpPacket> packets);

}  // namespace zelko::wire

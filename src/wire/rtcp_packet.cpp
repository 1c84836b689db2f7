/*
 * Splits a compound datagram into typed packets and writes packets back to bytes. The splitting
 * loop checks each header, length and padding, then hands the body to the parser for its kind; a
 * kind or feedback format without one is kept as raw bytes. Writing dispatches on the variant and
 * appends to a shared buffer. The first error ends either direction and discards the packets or
 * bytes gathered so far.
 */
#include "wire/rtcp_packet.hpp"

#include "base/byte_io.hpp"

namespace zelko::wire {
namespace {

// Lifts a typed parse result into the variant, passing an error on unchanged.
template <class T>
Result<RtcpPacket> as_packet(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return RtcpPacket(std::move(*r));
}

Result<RtcpPacket> parse_one(const RtcpHeader& h, std::span<const std::uint8_t> whole,
                             std::span<const std::uint8_t> body) {
  switch (h.packet_type) {
    case rtcp_type::kSenderReport:
      return as_packet(SenderReport::parse(h, body));
    case rtcp_type::kReceiverReport:
      return as_packet(ReceiverReport::parse(h, body));
    case rtcp_type::kSourceDescription:
      return as_packet(SourceDescription::parse(h, body));
    case rtcp_type::kGoodbye:
      return as_packet(Goodbye::parse(h, body));
    case rtcp_type::kTransportFeedback:
      // For feedback packets the count field holds the format number, so it selects the parser. An
      // unknown format leaves the switch and is kept raw.
      if (h.count == TransportLayerNack::kFormat) return as_packet(TransportLayerNack::parse(h, body));
      if (h.count == TransportLayerCc::kFormat) return as_packet(TransportLayerCc::parse(h, body));
      break;
    case rtcp_type::kPayloadFeedback:
      if (h.count == PictureLossIndication::kFormat) return as_packet(PictureLossIndication::parse(h, body));
      break;
    default:
      break;
  }
  // Takes the whole packet rather than the body, so the header and padding survive writing it
  // back.
  return RtcpPacket(RawRtcpPacket{std::vector<std::uint8_t>(whole.begin(), whole.end())});
}

}  // namespace

Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> b) {
  std::vector<RtcpPacket> out;
  if (b.empty()) return fail("RTCP packet is empty");
  std::size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 4) return fail("RTCP packet is shorter than its header");
    if ((b[at] >> 6) != 2) return fail("RTCP packet is not of version 2");
    RtcpHeader h;
    h.padding = (b[at] & 0x20) != 0;
    h.count = b[at] & 0x1F;
    h.packet_type = b[at + 1];
    h.length = be::u16(b, at + 2);
    // Length counts words minus one: 0 means a bare 4-byte header, 6 means 28 bytes. The sum is
    // done in size_t so that 0xFFFF does not wrap.
    const std::size_t total = (std::size_t{h.length} + 1) * 4;
    if (b.size() - at < total) return fail("RTCP packet length exceeds the datagram");
    auto whole = b.subspan(at, total);
    std::size_t body_end = total;
    if (h.padding) {
      // The last byte counts the padding, itself included. It may use up the body but not reach
      // the header: a 28-byte packet with 4 bytes of padding leaves a 20-byte body.
      const std::size_t pad = whole[total - 1];
      if (pad == 0 || pad > total - 4) return fail("RTCP padding length is invalid");
      body_end -= pad;
    }
    auto p = parse_one(h, whole, whole.subspan(4, body_end - 4));
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
    at += total;
  }
  return out;
}

Result<void> marshal_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out) {
  return std::visit(
      [&](const auto& p) -> Result<void> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, RawRtcpPacket>) {
          // Raw bytes bypass finish_rtcp_packet, so whole words are required here; otherwise the
          // next packet in a compound would start off its word boundary.
          if (p.bytes.size() < 4 || p.bytes.size() % 4 != 0)
            return fail("raw RTCP packet is not whole words");
          out.insert(out.end(), p.bytes.begin(), p.bytes.end());
          return {};
        } else {
          return p.marshal(out);
        }
      },
      packet);
}

Result<std::vector<std::uint8_t>> marshal_rtcp(std::span<const RtcpPacket> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets)
    if (auto r = marshal_rtcp(p, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace zelko::wire

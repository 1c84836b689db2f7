/*
 * Converts lost sequence numbers to and from NACK pairs, and reads and writes the two feedback
 * packets that carry them or a picture loss. The parsers take the body after the common header,
 * and the writers append a complete packet to the buffer.
 */
#include "wire/rtcp_feedback.hpp"

#include "base/byte_io.hpp"

namespace zelko::wire {

// With packet_id 65534 and mask 0b101 the result is 65534, 65535, 1: bit 0 adds 1 and bit 2 adds
// 3, wrapping in the 16-bit cast.
std::vector<std::uint16_t> NackPair::packet_list() const {
  std::vector<std::uint16_t> out{packet_id};
  for (int j = 0; j < 16; ++j)
    if (lost_packets & (1u << j)) out.push_back(static_cast<std::uint16_t>(packet_id + j + 1));
  return out;
}

std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const std::uint16_t> numbers) {
  std::vector<NackPair> pairs;
  for (std::uint16_t s : numbers) {
    if (!pairs.empty()) {
      NackPair& cur = pairs.back();
      if (s == cur.packet_id) continue;
      // Only the newest pair is tried. For 100, 101, 116, 117 the first opens a pair, 101 sets bit
      // 0, 116 sets bit 15, and 117 is 17 away and opens another. A repeated number within the
      // pair changes nothing; a number below its packet_id opens a new one.
      if (s > cur.packet_id && s - cur.packet_id <= 16) {
        cur.lost_packets = static_cast<std::uint16_t>(cur.lost_packets | 1u << (s - cur.packet_id - 1));
        continue;
      }
    }
    pairs.push_back({s, 0});
  }
  return pairs;
}

Result<TransportLayerNack> TransportLayerNack::parse(const RtcpHeader&, std::span<const std::uint8_t> body) {
  if (body.size() < 8 || body.size() % 4 != 0) return fail("RTCP generic NACK has an invalid length");
  TransportLayerNack n;
  n.sender_ssrc = be::u32(body, 0);
  n.media_ssrc = be::u32(body, 4);
  for (std::size_t at = 8; at < body.size(); at += 4)
    n.nacks.push_back({be::u16(body, at), be::u16(body, at + 2)});
  return n;
}

Result<void> TransportLayerNack::marshal(std::vector<std::uint8_t>& out) const {
  // The length field holds words minus one: header, two SSRCs and n pairs give n + 2, which must
  // fit 16 bits. Checked before writing, so a failure leaves the buffer untouched.
  if (nacks.size() > 0xFFFF - 2) return fail("RTCP generic NACK holds too many pairs");
  const auto start = begin_rtcp_packet(out, kFormat, rtcp_type::kTransportFeedback);
  be::put32(out, sender_ssrc);
  be::put32(out, media_ssrc);
  for (const auto& p : nacks) {
    be::put16(out, p.packet_id);
    be::put16(out, p.lost_packets);
  }
  finish_rtcp_packet(out, start);
  return {};
}

Result<PictureLossIndication> PictureLossIndication::parse(const RtcpHeader&,
                                                           std::span<const std::uint8_t> body) {
  if (body.size() != 8) return fail("RTCP picture loss indication has an invalid length");
  return PictureLossIndication{be::u32(body, 0), be::u32(body, 4)};
}

Result<void> PictureLossIndication::marshal(std::vector<std::uint8_t>& out) const {
  const auto start = begin_rtcp_packet(out, kFormat, rtcp_type::kPayloadFeedback);
  be::put32(out, sender_ssrc);
  be::put32(out, media_ssrc);
  finish_rtcp_packet(out, start);
  return {};
}

}  // namespace zelko::wire

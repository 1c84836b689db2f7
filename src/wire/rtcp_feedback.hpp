#pragma once
// Generic NACK (RTPFB, FMT 1) and picture loss indication (PSFB, FMT 1), RFC 4585 §6.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "wire/rtcp_header.hpp"

namespace zelko::wire {

struct NackPair {
  std::uint16_t packet_id = 0;
  std::uint16_t lost_packets = 0;  // bit j: packet_id + j + 1 is lost too

  // packet_id, then every number named by a set bit in rising order (mod 65536).
  std::vector<std::uint16_t> packet_list() const;
  bool operator==(const NackPair&) const = default;
};

// Packs sequence numbers, in order, into pairs. A pair reaches at most 16 past its
// packet id and never past 65535, so numbers after a wrap open a new pair.
std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const std::uint16_t> numbers);

struct TransportLayerNack {
  static constexpr std::uint8_t kFormat = 1;
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;

  static Result<TransportLayerNack> parse(const RtcpHeader& h, std::span<const std::uint8_t> body);
  Result<void> marshal(std::vector<std::uint8_t>& out) const;
  bool operator==(const TransportLayerNack&) const = default;
};

struct PictureLossIndication {
  static constexpr std::uint8_t kFormat = 1;
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  static Result<PictureLossIndication> parse(const RtcpHeader& h, std::span<const std::uint8_t> body);
  Result<void> marshal(std::vector<std::uint8_t>& out) const;
  bool operator==(const PictureLossIndication&) const = default;
};

}  // namespace zelko::wire

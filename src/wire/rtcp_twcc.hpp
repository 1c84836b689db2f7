#pragma once
// Transport-wide congestion-control feedback (RTPFB, FMT 15): packet status
// chunks and receive deltas in 250 µs units.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "wire/rtcp_header.hpp"

namespace zelko::wire {

enum class SymbolTypeTcc : std::uint8_t {
  PacketNotReceived = 0,
  PacketReceivedSmallDelta = 1,
  PacketReceivedLargeDelta = 2,
};

enum class SymbolSize : std::uint8_t { OneBit = 0, TwoBit = 1 };

struct RunLengthChunk {
  static constexpr std::uint8_t type_tcc = 0;
  SymbolTypeTcc packet_status_symbol = SymbolTypeTcc::PacketNotReceived;
  std::uint16_t run_length = 0;  // 13 bits
  bool operator==(const RunLengthChunk&) const = default;
};

struct StatusVectorChunk {
  static constexpr std::uint8_t type_tcc = 1;
  SymbolSize symbol_size = SymbolSize::OneBit;
  // At most 14 (one bit) or 7 (two bits) symbols; fewer are padded with "not received".
  std::vector<SymbolTypeTcc> symbol_list;
  bool operator==(const StatusVectorChunk&) const = default;
};

using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

struct RecvDelta {
  SymbolTypeTcc type_tcc_packet = SymbolTypeTcc::PacketReceivedSmallDelta;
  std::int64_t delta = 0;  // µs, a multiple of 250
  bool operator==(const RecvDelta&) const = default;
};

struct TransportLayerCc {
  static constexpr std::uint8_t kFormat = 15;
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence_number = 0;
  std::uint16_t packet_status_count = 0;
  std::uint32_t reference_time = 0;  // 24 bits, units of 64 ms
  std::uint8_t fb_pkt_count = 0;
  std::vector<PacketStatusChunk> packet_chunks{};
  std::vector<RecvDelta> recv_deltas{};

  static Result<TransportLayerCc> parse(const RtcpHeader& h, std::span<const std::uint8_t> body);
  Result<void> marshal(std::vector<std::uint8_t>& out) const;
  bool operator==(const TransportLayerCc&) const = default;
};

}  // namespace zelko::wire

#pragma once
// Sender and receiver reports with their reception report blocks (RFC 3550 §6.4).
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "wire/rtcp_header.hpp"

namespace zelko::wire {

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  // Cumulative packets lost: a signed 24-bit number on the wire (duplicates can
  // make it negative); written clamped to -0x800000 .. 0x7FFFFF.
  std::int32_t total_lost = 0;
  std::uint32_t last_sequence_number = 0;  // extended highest sequence number
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;  // LSR
  std::uint32_t delay = 0;               // DLSR, 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

inline constexpr std::int32_t kMaxTotalLost = 0x7FFFFF;
inline constexpr std::int32_t kMinTotalLost = -0x800000;

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports{};
  std::vector<std::uint8_t> profile_extensions{};

  static Result<SenderReport> parse(const RtcpHeader& h, std::span<const std::uint8_t> body);
  Result<void> marshal(std::vector<std::uint8_t>& out) const;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports{};
  std::vector<std::uint8_t> profile_extensions{};

  static Result<ReceiverReport> parse(const RtcpHeader& h, std::span<const std::uint8_t> body);
  Result<void> marshal(std::vector<std::uint8_t>& out) const;
  bool operator==(const ReceiverReport&) const = default;
};

}  // namespace zelko::wire

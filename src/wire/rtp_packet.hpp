#pragma once
// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte
// forms (RFC 8285); an extension block of any other profile is kept whole as a
// single extension with id 0. Parsing shares the datagram's bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "wire/shared_bytes.hpp"

namespace zelko::wire {

inline constexpr std::uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteExtensionProfile = 0x1000;

struct RtpExtension {
  std::uint8_t id = 0;
  SharedBytes payload;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  std::uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  std::uint16_t extension_profile = 0;
  std::vector<RtpExtension> extensions;
  // Zero bytes after the last extension element, as read; written as needed.
  std::size_t extensions_padding = 0;

  const RtpExtension* find_extension(std::uint8_t id) const;
  // Replaces an extension of that id or appends one; picks the one-byte profile
  // when no profile is set yet.
  void set_extension(std::uint8_t id, SharedBytes payload);
  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacket {
  RtpHeader header;
  SharedBytes payload;
  // Trailing padding bytes (count byte included); 0 without padding.
  std::uint8_t padding_size = 0;

  std::size_t marshal_size() const;
  bool operator==(const RtpPacket&) const = default;
};

// The whole datagram is copied once into shared storage.
Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> datagram);
Result<RtpPacket> parse_rtp(SharedBytes datagram);
Result<void> marshal_rtp(const RtpPacket& packet, std::vector<std::uint8_t>& out);
Result<std::vector<std::uint8_t>> marshal_rtp(const RtpPacket& packet);

// A datagram whose second byte puts it in the RTCP packet-type range 192..223
// (RFC 5761 demultiplexing); everything else of version 2 is RTP.
bool looks_like_rtcp(std::span<const std::uint8_t> datagram);

}  // namespace zelko::wire

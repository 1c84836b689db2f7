/*
 * Plain value types for the two packets that name or retire sources. Each packet type pairs a
 * static parse, which takes the already decoded header and the body after it, with a marshal that
 * appends to the caller's buffer.
 */
#pragma once
// Source description (SDES) and goodbye (BYE) packets (RFC 3550 §6.5, §6.6).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "wire/rtcp_header.hpp"

namespace zelko::wire {

// The values are the wire item types, 1 to 8. 0 is left out because it ends a chunk, and parse
// uses Private as its upper bound.
enum class SdesType : std::uint8_t { Cname = 1, Name, Email, Phone, Location, Tool, Note, Private };

struct SdesItem {
  SdesType type = SdesType::Cname;
  std::string text;  // at most 255 bytes
  bool operator==(const SdesItem&) const = default;
};

struct SdesChunk {
  std::uint32_t source = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;

  static Result<SourceDescription> parse(const RtcpHeader& h, std::span<const std::uint8_t> body);
  Result<void> marshal(std::vector<std::uint8_t>& out) const;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<std::uint32_t> sources;
  std::string reason;  // at most 255 bytes

  static Result<Goodbye> parse(const RtcpHeader& h, std::span<const std::uint8_t> body);
  Result<void> marshal(std::vector<std::uint8_t>& out) const;
  bool operator==(const Goodbye&) const = default;
};

}  // namespace zelko::wire

/*
 * Converts unsigned integers to and from bytes by shifting, so the result does not depend on the
 * host's own byte order. Many of the wider functions are built from narrower ones, and which half
 * goes first sets the order. No bounds are checked: the caller must make sure the bytes exist.
 */
#pragma once
// Byte-order reads and writes: big-endian for the packet codecs (be), little-endian
// for the audio files (le). put* appends to a vector; store* writes in place into
// room the caller has made.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelko::be {

// Bytes 0x12, 0x34 read as 0x1234.
inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t u24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}
// Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
// would reach the sign bit.
inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}
// The high word is widened first, because shifting a 32-bit value by 32 is undefined.
inline std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{u32(b, at)} << 32 | u32(b, at + 4);
}

inline void put8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// The top eight bits of v are dropped: 0x12345678 appends 0x34, 0x56, 0x78.
inline void put24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// The high half goes first; the second cast keeps just the low 16 bits.
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
inline void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
inline void store16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* at, std::uint32_t v) {
  store16(at, static_cast<std::uint16_t>(v >> 16));
  store16(at + 2, static_cast<std::uint16_t>(v));
}
// Overwrites two bytes already in the vector and never grows it, so at + 2 must not exceed
// out.size().
inline void set16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  store16(out.data() + at, v);
}

}  // namespace zelko::be

namespace zelko::le {

inline void store16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store32(std::uint8_t* at, std::uint32_t v) {
  store16(at, static_cast<std::uint16_t>(v));
  store16(at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first: 0x12345678 appends 0x78, 0x56, 0x34, 0x12.
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace zelko::le

// Reads a fuzzer's input a field at a time; past the end every field reads as zero,
// so one input drives any number of steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelko::fuzz {

struct InputReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t u8() { return at < size ? data[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::span<const std::uint8_t> s(data + at, n);
    at += n;
    return s;
  }
};

}  // namespace zelko::fuzz

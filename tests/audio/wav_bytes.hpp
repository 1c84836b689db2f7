#pragma once
// WAV files byte by byte, for the readers' tests: chunks that may declare another
// size than they hold, and the fields of a plain fmt chunk.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace zelko::audio::wav::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A chunk that declares `declared` bytes (its own size when none) and holds `body`, padded when odd.
inline void chunk(Bytes& b, const char* id, const Bytes& body, std::optional<std::uint32_t> declared = {}) {
  b.insert(b.end(), id, id + 4);
  put32(b, declared.value_or(static_cast<std::uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2 == 1) b.push_back(0);
}
// The 16 bytes every fmt chunk starts with.
inline Bytes plain_fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes f;
  put16(f, tag);
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * channels * bits / 8);
  put16(f, static_cast<std::uint16_t>(channels * bits / 8));
  put16(f, bits);
  return f;
}
inline Bytes f32(const std::vector<float>& s) {
  Bytes d(s.size() * 4);
  std::memcpy(d.data(), s.data(), d.size());
  return d;
}

}  // namespace zelko::audio::wav::testing

/*
 * Hashes short byte strings to 64 bits under keys that belong to this process, and reads the wall
 * clock for callers that put the time into such a string. The keys are drawn at the first
 * process_hash call and then kept, so equal input gives equal output until the process ends.
 */
#include "voice/media/stream_seed.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <random>

#include "wire/crypto.hpp"

namespace zelko::voice::engine {
namespace {

struct Keys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

Keys draw_keys() {
  std::array<std::uint8_t, 16> bytes{};
  if (!wire::crypto::random_bytes(bytes)) {
    std::random_device rd;  // only when OpenSSL's generator fails
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  }
  Keys k;
  // Assembled byte by byte, lowest first, so the machine's byte order plays no part.
  for (int i = 0; i < 8; ++i) {
    k.k0 |= std::uint64_t{bytes[i]} << (8 * i);
    k.k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
  }
  return k;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{data[i + b]} << (8 * b);
    compress(m);
  }
  // The last word holds the length's low byte on top and the 0 to 7 leftover bytes below, and is
  // compressed even for empty data. With 12 bytes, the loop above takes bytes 0 to 7 and this word
  // holds bytes 8 to 11 under 12 << 56.
  std::uint64_t last = std::uint64_t{data.size() & 0xFF} << 56;
  for (std::size_t b = 0; whole + b < data.size(); ++b) last |= std::uint64_t{data[whole + b]} << (8 * b);
  compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t process_hash(std::span<const std::uint8_t> data) {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Keys keys = draw_keys();
  return siphash(1, 3, keys.k0, keys.k1, data);
}

std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace zelko::voice::engine

/*
 * Hashes byte strings from a seed drawn once per process, so the values agree within one run only
 * and must not be stored or sent.
 */
#include "turn/hashing.hpp"

#include <random>

namespace zelko::turn {
namespace {

std::uint64_t process_seed() {
  // Drawn on first use and then fixed; a changing seed would make entries already in a table
  // unfindable.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return std::uint64_t{rd()} << 32 | rd();
  }();
  return seed;
}

}  // namespace

std::size_t seeded_hash(std::span<const std::uint8_t> bytes) {
  // FNV-1a over the seed and the bytes, then a final mix.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ process_seed();
  for (auto b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

std::size_t SocketAddrHash::operator()(const wire::SocketAddr& a) const {
  std::uint8_t buf[16 + 2 + 1];
  const auto& ip = a.ip.bytes();
  for (std::size_t i = 0; i < 16; ++i) buf[i] = ip[i];
  buf[16] = static_cast<std::uint8_t>(a.port >> 8);
  buf[17] = static_cast<std::uint8_t>(a.port);
  // Separates a v4 address from a v6 one whose 16 bytes are equal.
  buf[18] = a.ip.is_v4() ? 4 : 6;
  return seeded_hash(buf);
}

}  // namespace zelko::turn

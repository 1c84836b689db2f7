/*
 * Checks a keyed hash against known vectors, and the process-wide hash and clock only by relations
 * and a lower bound.
 */
#include "voice/media/stream_seed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace zelko::voice::engine {
namespace {

TEST(StreamSeed, SipHashReferenceVectors) {
  // The reference vectors of SipHash-2-4: key 00..0f, messages 00..(n-1).
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  // Here n is 15, so the bytes are 00..0e: one whole 8-byte word and a 7-byte tail, beside the
  // empty message below.
  std::array<std::uint8_t, 15> msg{};
  std::iota(msg.begin(), msg.end(), std::uint8_t{0});
  EXPECT_EQ(siphash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg), 0xa129ca6149be45e5ULL);
}

TEST(StreamSeed, ProcessHashIsKeyedOncePerProcess) {
  const std::array<std::uint8_t, 4> a{1, 2, 3, 4}, b{1, 2, 3, 5};
  EXPECT_EQ(process_hash(a), process_hash(a));
  EXPECT_NE(process_hash(a), process_hash(b));
  EXPECT_NE(process_hash(a), siphash(1, 3, 0, 0, a));  // not the all-zero key
  EXPECT_GT(wall_clock_nanos(), 1'600'000'000'000'000'000ULL);
}

}  // namespace
}  // namespace zelko::voice::engine

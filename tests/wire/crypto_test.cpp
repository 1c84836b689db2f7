/*
 * Checks the digests and checksums against fixed expected values, and that both routes to random
 * bytes, the free function and the default provider, write to the buffer.
 */
#include "wire/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zelko::wire::crypto {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(hex(md5(bytes_of(""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5(bytes_of("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(hmac_sha1(bytes_of("key"), bytes_of("The quick brown fox jumps over the lazy dog"))),
            "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
}

TEST(Crypto, RandomBytesFillTheBuffer) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(default_provider()->fill_random(b));
  // Both buffers start as zeros, so two calls that wrote nothing would compare equal; 64 random
  // bytes match by chance too rarely to matter.
  EXPECT_NE(a, b);
  EXPECT_EQ(hex(default_provider()->md5(bytes_of("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace zelko::wire::crypto

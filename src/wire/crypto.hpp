#pragma once
// Hashes, checksums and random bytes on OpenSSL, plus the crypto provider the
// sans-I/O agents are handed (so tests can give them a failing random source).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelko::wire::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Md5Digest md5(std::span<const std::uint8_t> data);
// CRC-32 (ISO-HDLC, the one of the STUN fingerprint) and CRC-32C (Castagnoli).
std::uint32_t crc32(std::span<const std::uint8_t> data);
std::uint32_t crc32c(std::span<const std::uint8_t> data);
// Cryptographically strong bytes; error text from OpenSSL.
Result<void> random_bytes(std::span<std::uint8_t> out);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<void> fill_random(std::span<std::uint8_t> out) const = 0;
  virtual std::vector<std::uint8_t> hmac_sha1(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> data) const = 0;
  virtual std::vector<std::uint8_t> md5(std::span<const std::uint8_t> data) const = 0;
};

// The OpenSSL-backed provider, shared by everything in the process.
std::shared_ptr<const Provider> default_provider();

}  // namespace zelko::wire::crypto

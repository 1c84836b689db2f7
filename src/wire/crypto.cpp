/*
 * Implements the hash, checksum and random functions, and a provider that forwards to them and
 * copies digests into vectors. Keyed hashing tries a context cached per thread first and falls
 * back to a one-shot OpenSSL call. The two checksums share one table-driven loop and differ just
 * in their polynomial, while random bytes report failure through Result.
 */
#include "wire/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace zelko::wire::crypto {
namespace {

// Entry i is the byte i after eight shift steps, lowest bit first, with the bit-reversed
// polynomial mixed in whenever a 1 falls out. The constexpr tables below are built at compile
// time.
template <std::uint32_t Poly>
struct CrcTable {
  std::array<std::uint32_t, 256> t{};
  constexpr CrcTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (Poly ^ (c >> 1)) : (c >> 1);
      t[i] = c;
    }
  }
};

constexpr CrcTable<0xEDB88320u> kCrc32;
constexpr CrcTable<0x82F63B78u> kCrc32c;

// Starts from all ones and inverts at the end, as both CRCs require. Each byte picks a table entry
// through the low 8 bits of the state; empty input gives 0 because the two inversions cancel.
template <class Table>
std::uint32_t reflected_crc(const Table& table, std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = table.t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// One HMAC-SHA1 context per thread, fetched once: a fresh fetch per message
// costs more than the MAC itself.
EVP_MAC_CTX* hmac_sha1_ctx() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // Being thread-local, the context needs no lock. A failed setup leaves a null pointer that stays
  // for the life of the thread, and hmac_sha1 then uses its one-shot path.
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> c(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    if (c) {
      char digest[] = "SHA1";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    }
    return c;
  }();
  return ctx.get();
}

std::string openssl_error_text() {
  // Takes the oldest error off this thread's OpenSSL queue; 0 means the queue was empty, hence the
  // fixed text.
  unsigned long code = ERR_get_error();
  if (code == 0) return "random source failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

class OpenSslProvider final : public Provider {
 public:
  Result<void> fill_random(std::span<std::uint8_t> out) const override { return random_bytes(out); }
  std::vector<std::uint8_t> hmac_sha1(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> data) const override {
    // The namespace must be spelled out: inside the class the plain name finds this member, not
    // the free function.
    auto d = crypto::hmac_sha1(key, data);
    return {d.begin(), d.end()};
  }
  std::vector<std::uint8_t> md5(std::span<const std::uint8_t> data) const override {
    auto d = crypto::md5(data);
    return {d.begin(), d.end()};
  }
};

}  // namespace

Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha1Digest out{};
  // An empty span may carry a null pointer, so a real address is passed along with size 0.
  static const std::uint8_t kEmpty = 0;
  EVP_MAC_CTX* ctx = hmac_sha1_ctx();
  std::size_t len = 0;
  // An empty key makes EVP_MAC_init keep the previous one: take the one-shot path.
  if (ctx && !key.empty() && EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, data.empty() ? &kEmpty : data.data(), data.size()) == 1 &&
      EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1)
    return out;
  // Reached with an empty key, without a cached context, or when a step on that context failed. It
  // starts over from the key, so nothing of a half-done attempt enters the result.
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.empty() ? &kEmpty : key.data(), key.size(),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), out.size(), nullptr);
  return out;
}

Md5Digest md5(std::span<const std::uint8_t> data) {
  Md5Digest out{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::uint32_t crc32(std::span<const std::uint8_t> data) { return reflected_crc(kCrc32, data); }
std::uint32_t crc32c(std::span<const std::uint8_t> data) { return reflected_crc(kCrc32c, data); }

Result<void> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int, so larger requests are split. If a later chunk fails, the earlier
    // ones have already been written to the caller's buffer.
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) return fail(openssl_error_text());
    out = out.subspan(chunk);
  }
  return {};
}

std::shared_ptr<const Provider> default_provider() {
  // Created on the first call; the language makes this initialization thread-safe.
  static const auto provider = std::make_shared<const OpenSslProvider>();
  return provider;
}

}  // namespace zelko::wire::crypto

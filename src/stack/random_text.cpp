/*
 * Fills n bytes from the crypto provider and maps them to letters and digits; a provider failure
 * is returned instead of text.
 */
#include "stack/random_text.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelko::stack {

Result<std::string> random_text(const wire::crypto::Provider& crypto, std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::uint8_t> bytes(n);
  if (auto r = crypto.fill_random(bytes); !r) return std::unexpected(r.error());
  std::string out(n, 'a');
  // Byte 65 gives 65 % 62 = 3, the letter d.
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % kAlphabet.size()];
  return out;
}

}  // namespace zelko::stack

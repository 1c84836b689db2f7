#pragma once
// The 12-byte STUN transaction id; debug form "TransactionId([1, 2, ...])".
#include <array>
#include <cstdint>
#include <string>

namespace zelko::wire::stun {

struct TransactionId {
  std::array<std::uint8_t, 12> bytes{};

  // Drawn from a per-thread generator seeded from the OS random source.
  static TransactionId random();
  std::string debug_text() const;
  bool operator==(const TransactionId&) const = default;
};

}  // namespace zelko::wire::stun

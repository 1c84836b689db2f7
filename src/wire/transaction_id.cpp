/*
 * Creates and prints STUN transaction ids, with one generator for each thread so that drawing
 * needs no lock.
 */
#include "wire/transaction_id.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <random>

namespace zelko::wire::stun {

TransactionId TransactionId::random() {
  // The lambda runs once per thread, on the first call there.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  TransactionId id;
  for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
    std::uint64_t v = gen();
    // Twelve bytes take two draws: the first fills bytes 0 to 7, and the second gives its low 4
    // bytes to the rest.
    for (std::size_t k = 0; k < 8 && i + k < id.bytes.size(); ++k)
      id.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return id;
}

std::string TransactionId::debug_text() const {
  return fmt::format("TransactionId([{}])", fmt::join(bytes, ", "));
}

}  // namespace zelko::wire::stun

#pragma once
#include <atomic>
#include <string_view>

namespace zelko::voice::engine {

// Log target of every line the voice engine writes.
inline constexpr std::string_view kTarget = "zelko_client::voice::engine";
// The priority boost's own lines.
inline constexpr std::string_view kBoostTarget = "zelko_client::stream::boost";

// Raises an atomic to value, never lowering it.
template <class T>
void raise_to(std::atomic<T>& cell, T value) {
  T seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace zelko::voice::engine

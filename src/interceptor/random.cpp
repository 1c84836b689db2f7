/*
 * Draws from one Mersenne Twister per thread, seeded once, without locking.
 */
#include "interceptor/random.hpp"

#include <random>

namespace zelko::interceptor {

std::uint32_t random_u32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

}  // namespace zelko::interceptor

#pragma once
// Uniform 32-bit draws for the SSRCs interceptors pick for themselves.
#include <cstdint>

namespace zelko::interceptor {

std::uint32_t random_u32();

}  // namespace zelko::interceptor

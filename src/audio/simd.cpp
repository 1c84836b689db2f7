#include "audio/simd.hpp"

namespace zelko::audio::simd {

Isa best() {
#if defined(__x86_64__) || defined(__i386__)
  static const Isa isa = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return Isa::Baseline;
    return __builtin_cpu_supports("avx512f") ? Isa::Avx512 : Isa::Avx2;
  }();
  return isa;
#else
  return Isa::Baseline;
#endif
}

}  // namespace zelko::audio::simd

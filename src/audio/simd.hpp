#pragma once
// The hot loops of the echo path are compiled twice, for baseline x86-64 and
// for AVX2 with FMA, and the faster build is picked once per process: the
// program must run on any x86-64, yet a 300 ms echo filter only fits the frame
// budget with wide vectors.

namespace zelko::audio::simd {

enum class Isa { Baseline, Avx2 };

// Avx2 when this CPU has both AVX2 and FMA.
Isa best();

}  // namespace zelko::audio::simd

#if defined(__x86_64__) || defined(__i386__)
#define ZELKO_TARGET_AVX2 [[gnu::target("avx2,fma")]]
#else
#define ZELKO_TARGET_AVX2
#endif

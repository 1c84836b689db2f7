#pragma once
// The hot loops of the echo path are compiled more than once, for baseline
// x86-64, for AVX2 with FMA and (where it pays) for AVX-512, and the widest
// build this CPU runs is picked once per process: the program must run on any
// x86-64, yet a 300 ms echo filter only fits the frame budget with wide vectors.

namespace zelko::audio::simd {

enum class Isa { Baseline, Avx2, Avx512 };

// The widest of the three this CPU has (Avx2 needs AVX2 and FMA, Avx512 also
// AVX-512F).
Isa best();

}  // namespace zelko::audio::simd

#if defined(__x86_64__) || defined(__i386__)
#define ZELKO_TARGET_AVX2 [[gnu::target("avx2,fma")]]
#define ZELKO_TARGET_AVX512 [[gnu::target("avx512f,avx2,fma")]]
#else
#define ZELKO_TARGET_AVX2
#define ZELKO_TARGET_AVX512
#endif

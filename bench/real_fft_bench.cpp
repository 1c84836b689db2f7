// Cost of the 960-point real FFT: ours in both builds, beside KissFFT's real
// transform on the same input.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <random>
#include <vector>

#include "audio/real_fft.hpp"

namespace {

using namespace zelko::audio;

// Each build this CPU runs: 0 baseline, 1 AVX2, 2 AVX-512.
void isas(benchmark::internal::Benchmark* b) {
  b->ArgName("isa");
  // The loop includes the best set itself, so a CPU whose best is 1 gets arguments 0 and 1. The
  // benchmarks cast the argument straight back to simd::Isa, so these numbers must stay equal to
  // the enum's values.
  for (int i = 0; i <= static_cast<int>(simd::best()); ++i) b->Arg(i);
}

// The seed is fixed, so the transforms compared here all work on the same samples.
std::vector<float> noise() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(fft::kSize);
  for (float& v : x) v = u(rng);
  return x;
}

void BM_OursForward(benchmark::State& state) {
  fft::RealFft f(static_cast<simd::Isa>(state.range(0)));
  const auto x = noise();
  fft::Spectrum s;
  for (auto _ : state) {
    f.forward(x, s);
    benchmark::DoNotOptimize(s.re.data());
  }
}
BENCHMARK(BM_OursForward)->Apply(isas);

void BM_OursInverse(benchmark::State& state) {
  fft::RealFft f(static_cast<simd::Isa>(state.range(0)));
  fft::Spectrum s;
  f.forward(noise(), s);
  std::vector<float> t(fft::kSize);
  for (auto _ : state) {
    f.inverse(s, t);
    benchmark::DoNotOptimize(t.data());
  }
}
BENCHMARK(BM_OursInverse)->Apply(isas);

// The echo canceller's per-frame constraint: 30 partitions.
void BM_OursKeepFirstHalfOf30(benchmark::State& state) {
  fft::RealFft f(static_cast<simd::Isa>(state.range(0)));
  const auto x = noise();
  std::vector<fft::Spectrum> s(30);
  // These pointers lead into s, which already has its 30 elements; growing s after this point
  // would leave them dangling.
  std::vector<fft::Spectrum*> io;
  for (auto& p : s) {
    f.forward(x, p);
    io.push_back(&p);
  }
  for (auto _ : state) {
    f.keep_first_half(io);
    benchmark::DoNotOptimize(s[0].re.data());
  }
}
BENCHMARK(BM_OursKeepFirstHalfOf30)->Apply(isas);

void BM_KissFftForward(benchmark::State& state) {
  // With no memory passed in, KissFFT allocates the configuration itself, so it is made once
  // outside the timed loop and freed after it. The 0 picks the forward direction.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(fft::kSize, 0, nullptr, nullptr);
  const auto x = noise();
  std::vector<kiss_fft_cpx> out(fft::kBins);
  for (auto _ : state) {
    kiss_fftr(cfg, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFftForward);

}  // namespace

BENCHMARK_MAIN();

// Cost of the 960-point real FFT: ours one at a time and eight at a time, in
// both builds, beside KissFFT's real transform on the same input.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <random>
#include <vector>

#include "audio/real_fft.hpp"

namespace {

using namespace zelko::audio;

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
BENCHMARK(BM_OursForward)->Arg(0)->Arg(static_cast<int>(simd::best()))->ArgName("avx2");

void BM_OursForwardBatchOf8(benchmark::State& state) {
  fft::RealFft f(static_cast<simd::Isa>(state.range(0)));
  const auto x = noise();
  std::vector<fft::Spectrum> s(fft::kLanes);
  const float* in[fft::kLanes];
  fft::Spectrum* out[fft::kLanes];
  for (int l = 0; l < fft::kLanes; ++l) {
    in[l] = x.data();
    out[l] = &s[l];
  }
  for (auto _ : state) {
    f.forward(in, out);
    benchmark::DoNotOptimize(s[0].re.data());
  }
  state.counters["per_transform_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * fft::kLanes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OursForwardBatchOf8)->Arg(0)->Arg(static_cast<int>(simd::best()))->ArgName("avx2");

void BM_OursKeepFirstHalfOf8(benchmark::State& state) {
  fft::RealFft f(static_cast<simd::Isa>(state.range(0)));
  const auto x = noise();
  std::vector<fft::Spectrum> s(fft::kLanes);
  fft::Spectrum* io[fft::kLanes];
  for (int l = 0; l < fft::kLanes; ++l) {
    f.forward(x, s[l]);
    io[l] = &s[l];
  }
  for (auto _ : state) {
    f.keep_first_half(io);
    benchmark::DoNotOptimize(s[0].re.data());
  }
}
BENCHMARK(BM_OursKeepFirstHalfOf8)->Arg(0)->Arg(static_cast<int>(simd::best()))->ArgName("avx2");

void BM_KissFftForward(benchmark::State& state) {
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

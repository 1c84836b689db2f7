#include "audio/real_fft.hpp"

#include <algorithm>

#include "audio/fft_kernel.hpp"

namespace zelko::audio::fft {

struct Work {
  kernel::Scratch scratch;
  alignas(32) std::array<float, kSize> time{};
  // The interleaved forms go through this.
  Spectrum single;
};

namespace {

template <bool Wide>
[[gnu::always_inline]] inline void forward_impl(Work& w, const float* in, Spectrum& out) {
  kernel::forward<Wide>(kernel::Plan::get(), w.scratch, in, out.re.data(), out.im.data());
}

template <bool Wide>
[[gnu::always_inline]] inline void inverse_impl(Work& w, const Spectrum& in, float* out) {
  kernel::inverse<Wide>(kernel::Plan::get(), w.scratch, in.re.data(), in.im.data(), out);
}

template <bool Wide>
[[gnu::always_inline]] inline void keep_first_half_impl(Work& w, std::span<Spectrum* const> spectra) {
  constexpr float kInv = 1.0f / kSize;
  float* t = w.time.data();
  for (Spectrum* s : spectra) {
    inverse_impl<Wide>(w, *s, t);
    for (int n = 0; n < kSize / 2; ++n) t[n] *= kInv;
    std::fill(t + kSize / 2, t + kSize, 0.0f);
    forward_impl<Wide>(w, t, *s);
  }
}

void forward_base(Work& w, const float* in, Spectrum& out) { forward_impl<false>(w, in, out); }
void inverse_base(Work& w, const Spectrum& in, float* out) { inverse_impl<false>(w, in, out); }
void keep_base(Work& w, std::span<Spectrum* const> s) { keep_first_half_impl<false>(w, s); }
ZELKO_TARGET_AVX2 void forward_avx2(Work& w, const float* in, Spectrum& out) {
  forward_impl<true>(w, in, out);
}
ZELKO_TARGET_AVX2 void inverse_avx2(Work& w, const Spectrum& in, float* out) {
  inverse_impl<true>(w, in, out);
}
ZELKO_TARGET_AVX2 void keep_avx2(Work& w, std::span<Spectrum* const> s) { keep_first_half_impl<true>(w, s); }

}  // namespace

struct Kernels {
  void (*forward)(Work&, const float*, Spectrum&);
  void (*inverse)(Work&, const Spectrum&, float*);
  void (*keep_first_half)(Work&, std::span<Spectrum* const>);
};

namespace {
constexpr Kernels kBase{forward_base, inverse_base, keep_base};
constexpr Kernels kAvx2{forward_avx2, inverse_avx2, keep_avx2};
}  // namespace

RealFft::RealFft(simd::Isa isa)
    : kernels_(isa == simd::Isa::Avx2 ? &kAvx2 : &kBase), work_(std::make_unique<Work>()) {}

RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;
RealFft::~RealFft() = default;

void RealFft::forward(std::span<const float* const> times, std::span<Spectrum* const> out) {
  const std::size_t n = std::min(times.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) kernels_->forward(*work_, times[i], *out[i]);
}

void RealFft::inverse(std::span<const Spectrum* const> in, std::span<float* const> times) {
  const std::size_t n = std::min(in.size(), times.size());
  for (std::size_t i = 0; i < n; ++i) kernels_->inverse(*work_, *in[i], times[i]);
}

void RealFft::keep_first_half(std::span<Spectrum* const> spectra) {
  kernels_->keep_first_half(*work_, spectra);
}

void RealFft::forward(std::span<const float> time, Spectrum& out) {
  kernels_->forward(*work_, time.data(), out);
}

void RealFft::inverse(const Spectrum& in, std::span<float> time) {
  kernels_->inverse(*work_, in, time.data());
}

void RealFft::forward(std::span<const float> time, std::span<Complex> bins) {
  Spectrum& s = work_->single;
  forward(time, s);
  for (int k = 0; k < kBins; ++k) bins[k] = {s.re[k], s.im[k]};
}

void RealFft::inverse(std::span<const Complex> bins, std::span<float> time) {
  Spectrum& s = work_->single;
  for (int k = 0; k < kBins; ++k) {
    s.re[k] = bins[k].real();
    s.im[k] = bins[k].imag();
  }
  inverse(s, time);
}

}  // namespace zelko::audio::fft

#include "audio/real_fft.hpp"

#include <algorithm>
#include <cstdlib>

#include "audio/fft_lanes.hpp"

namespace zelko::audio::fft {

using lanes::Cv;
using lanes::V;

struct Work {
  lanes::Time time;
  lanes::Bins bins;
  Cv a[lanes::kHalf];
  Cv b[lanes::kHalf];
  // Lanes a batch does not use read zeros and write here.
  alignas(32) std::array<float, kSize> spare_time;
  Spectrum spare_spectrum;
  // The single-transform forms go through this.
  Spectrum single;
};

namespace {

alignas(32) constexpr std::array<float, kSize> kZeros{};

using Times = const float* const (&)[kLanes];
using OutTimes = float* const (&)[kLanes];
using Spectra = Spectrum* const (&)[kLanes];
using InSpectra = const Spectrum* const (&)[kLanes];

V* samples(lanes::Time& t) { return &t.z[0].re; }

[[gnu::always_inline]] inline void gather_bins(InSpectra in, lanes::Bins& bins) {
  const float* re[kLanes];
  const float* im[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    re[l] = in[l]->re.data();
    im[l] = in[l]->im.data();
  }
  lanes::gather(re, &bins.b[0].re, 2, kPadded);
  lanes::gather(im, &bins.b[0].im, 2, kPadded);
  // Padding on input is ignored; zero here so that it leaves as zero.
  for (int k = kBins; k < kPadded; ++k) bins.b[k] = Cv{V{}, V{}};
}

[[gnu::always_inline]] inline void scatter_bins(const lanes::Bins& bins, Spectra out) {
  float* re[kLanes];
  float* im[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    re[l] = out[l]->re.data();
    im[l] = out[l]->im.data();
  }
  lanes::scatter(&bins.b[0].re, 2, re, kPadded);
  lanes::scatter(&bins.b[0].im, 2, im, kPadded);
}

[[gnu::always_inline]] inline void forward_impl(Work& w, Times in, Spectra out) {
  const auto& plan = lanes::Plan::get();
  lanes::gather(in, samples(w.time), 1, kSize);
  lanes::complex480<false>(plan, w.time.z, w.a, w.b, w.a);
  lanes::split(plan, w.a, w.bins);
  scatter_bins(w.bins, out);
}

[[gnu::always_inline]] inline void inverse_impl(Work& w, InSpectra in, OutTimes out) {
  const auto& plan = lanes::Plan::get();
  gather_bins(in, w.bins);
  lanes::merge(plan, w.bins, w.a);
  lanes::complex480<true>(plan, w.a, w.b, w.a, w.time.z);
  lanes::scatter(samples(w.time), 1, out, kSize);
}

[[gnu::always_inline]] inline void keep_first_half_impl(Work& w, Spectra io) {
  const auto& plan = lanes::Plan::get();
  const Spectrum* in[kLanes];
  for (int l = 0; l < kLanes; ++l) in[l] = io[l];
  gather_bins(in, w.bins);
  lanes::merge(plan, w.bins, w.a);
  lanes::complex480<true>(plan, w.a, w.b, w.a, w.time.z);
  // Samples 0..479 are pairs 0..239.
  constexpr float kInv = 1.0f / kSize;
  for (int n = 0; n < lanes::kHalf / 2; ++n) w.time.z[n] = lanes::scale(w.time.z[n], kInv);
  for (int n = lanes::kHalf / 2; n < lanes::kHalf; ++n) w.time.z[n] = Cv{V{}, V{}};
  lanes::complex480<false>(plan, w.time.z, w.a, w.b, w.a);
  lanes::split(plan, w.a, w.bins);
  scatter_bins(w.bins, io);
}

void forward_base(Work& w, Times in, Spectra out) { forward_impl(w, in, out); }
void inverse_base(Work& w, InSpectra in, OutTimes out) { inverse_impl(w, in, out); }
void keep_base(Work& w, Spectra io) { keep_first_half_impl(w, io); }
ZELKO_TARGET_AVX2 void forward_avx2(Work& w, Times in, Spectra out) { forward_impl(w, in, out); }
ZELKO_TARGET_AVX2 void inverse_avx2(Work& w, InSpectra in, OutTimes out) { inverse_impl(w, in, out); }
ZELKO_TARGET_AVX2 void keep_avx2(Work& w, Spectra io) { keep_first_half_impl(w, io); }

}  // namespace

struct Kernels {
  void (*forward)(Work&, Times, Spectra);
  void (*inverse)(Work&, InSpectra, OutTimes);
  void (*keep_first_half)(Work&, Spectra);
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
  const std::size_t n = std::min({times.size(), out.size(), std::size_t{kLanes}});
  const float* in[kLanes];
  Spectrum* to[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    in[l] = l < n ? times[l] : kZeros.data();
    to[l] = l < n ? out[l] : &work_->spare_spectrum;
  }
  kernels_->forward(*work_, in, to);
}

void RealFft::inverse(std::span<const Spectrum* const> in, std::span<float* const> times) {
  static const Spectrum kSilence{};
  const std::size_t n = std::min({in.size(), times.size(), std::size_t{kLanes}});
  const Spectrum* from[kLanes];
  float* to[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    from[l] = l < n ? in[l] : &kSilence;
    to[l] = l < n ? times[l] : work_->spare_time.data();
  }
  kernels_->inverse(*work_, from, to);
}

void RealFft::keep_first_half(std::span<Spectrum* const> spectra) {
  const std::size_t n = std::min(spectra.size(), std::size_t{kLanes});
  Spectrum* io[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) io[l] = l < n ? spectra[l] : &work_->spare_spectrum;
  kernels_->keep_first_half(*work_, io);
}

void RealFft::forward(std::span<const float> time, Spectrum& out) {
  const float* in[] = {time.data()};
  Spectrum* to[] = {&out};
  forward(in, to);
}

void RealFft::inverse(const Spectrum& in, std::span<float> time) {
  const Spectrum* from[] = {&in};
  float* to[] = {time.data()};
  inverse(from, to);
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

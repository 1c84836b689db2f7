/*
 * Runs batches of real transforms through SIMD kernels chosen once, when a RealFft is made. Each
 * public method ends in one of three function pointers for that instruction set, and those lead to
 * shared templates that split the batch into pairs or single transforms. All of an object's calls
 * use the same working memory, so one object must not be used by two threads at once.
 */
#include "audio/real_fft.hpp"

#include <algorithm>

#include "audio/fft_kernel.hpp"

namespace zelko::audio::fft {

using kernel::Shape;

struct Work {
  kernel::Scratch<kernel::V8> one;
  kernel::Scratch<kernel::V16> pair;
  // Room for two windows, as keep_first_half handles up to two spectra at a time.
  alignas(32) std::array<float, 2 * kSize> time{};
  // The interleaved forms go through this.
  Spectrum single;
};

namespace {

// Pairs and lone transforms use vectors of different widths, so each has its own scratch memory.
template <Shape S>
auto& scratch(Work& w) {
  if constexpr (S == Shape::Pair) {
    return w.pair;
  } else {
    return w.one;
  }
}

// Lone transforms of a Pair build run eight lanes wide.
template <Shape S>
inline constexpr Shape kOne = S == Shape::Pair ? Shape::Wide : S;

// Takes transforms two at a time in a Pair build, then any left over singly: of five, 0 and 1 go
// together, then 2 and 3, and 4 runs alone. If the spans differ in length, the extra entries of
// the longer one are left untouched. Inlining is forced so that the body is compiled with the
// instruction set of the function that calls it.
template <Shape S>
[[gnu::always_inline]] inline void forward_impl(Work& w, std::span<const float* const> in,
                                                std::span<Spectrum* const> out) {
  const std::size_t n = std::min(in.size(), out.size());
  std::size_t i = 0;
  // Discarded at compile time for the other shapes, which start the single loop at 0.
  if constexpr (S == Shape::Pair) {
    for (; i + 1 < n; i += 2) {
      kernel::forward<S>(scratch<S>(w), {in[i], in[i + 1]}, {out[i]->re.data(), out[i + 1]->re.data()},
                         {out[i]->im.data(), out[i + 1]->im.data()});
    }
  }
  constexpr Shape one = kOne<S>;
  for (; i < n; ++i) kernel::forward<one>(scratch<one>(w), {in[i]}, {out[i]->re.data()}, {out[i]->im.data()});
}

template <Shape S>
[[gnu::always_inline]] inline void inverse_impl(Work& w, std::span<const Spectrum* const> in,
                                                std::span<float* const> out) {
  const std::size_t n = std::min(in.size(), out.size());
  std::size_t i = 0;
  if constexpr (S == Shape::Pair) {
    for (; i + 1 < n; i += 2) {
      kernel::inverse<S>(scratch<S>(w), {in[i]->re.data(), in[i + 1]->re.data()},
                         {in[i]->im.data(), in[i + 1]->im.data()}, {out[i], out[i + 1]});
    }
  }
  constexpr Shape one = kOne<S>;
  for (; i < n; ++i) kernel::inverse<one>(scratch<one>(w), {in[i]->re.data()}, {in[i]->im.data()}, {out[i]});
}

template <Shape S>
[[gnu::always_inline]] inline void keep_first_half_impl(Work& w, std::span<Spectrum* const> spectra) {
  constexpr float kInv = 1.0f / kSize;
  float* t[2] = {w.time.data(), w.time.data() + kSize};
  const std::size_t n = spectra.size();
  for (std::size_t i = 0; i < n;) {
    // Two when the build works in pairs and a second spectrum remains, otherwise one. Three
    // spectra therefore go as 2 and 1.
    const std::size_t count = S == Shape::Pair && i + 1 < n ? 2 : 1;
    const auto batch = spectra.subspan(i, count);
    inverse_impl<S>(w, {batch.data(), count}, {t, count});
    for (std::size_t j = 0; j < count; ++j) {
      // The inverse returns 960 times the signal, so this brings the kept half back to scale. The
      // other half is about to be zeroed and needs no scaling.
      for (int s = 0; s < kSize / 2; ++s) t[j][s] *= kInv;
      std::fill(t[j] + kSize / 2, t[j] + kSize, 0.0f);
    }
    // Writes over the same spectra that were read, which is fine since their contents now sit in
    // the time buffer.
    forward_impl<S>(w, {t, count}, batch);
    i += count;
  }
}

using Times = std::span<const float* const>;
using OutTimes = std::span<float* const>;
using Spectra = std::span<Spectrum* const>;
using InSpectra = std::span<const Spectrum* const>;

void forward_base(Work& w, Times in, Spectra out) { forward_impl<Shape::Narrow>(w, in, out); }
void inverse_base(Work& w, InSpectra in, OutTimes out) { inverse_impl<Shape::Narrow>(w, in, out); }
void keep_base(Work& w, Spectra s) { keep_first_half_impl<Shape::Narrow>(w, s); }
// The target attribute lets these wrappers use instructions the rest of the program isn't built
// for, so they may be called only on a processor that has them.
ZELKO_TARGET_AVX2 void forward_avx2(Work& w, Times in, Spectra out) { forward_impl<Shape::Wide>(w, in, out); }
ZELKO_TARGET_AVX2 void inverse_avx2(Work& w, InSpectra in, OutTimes out) {
  inverse_impl<Shape::Wide>(w, in, out);
}
ZELKO_TARGET_AVX2 void keep_avx2(Work& w, Spectra s) { keep_first_half_impl<Shape::Wide>(w, s); }
ZELKO_TARGET_AVX512 void forward_avx512(Work& w, Times in, Spectra out) {
  forward_impl<Shape::Pair>(w, in, out);
}
ZELKO_TARGET_AVX512 void inverse_avx512(Work& w, InSpectra in, OutTimes out) {
  inverse_impl<Shape::Pair>(w, in, out);
}
ZELKO_TARGET_AVX512 void keep_avx512(Work& w, Spectra s) { keep_first_half_impl<Shape::Pair>(w, s); }

}  // namespace

// Declared outside the unnamed namespace because the header names this type for RealFft's pointer.
struct Kernels {
  void (*forward)(Work&, Times, Spectra);
  void (*inverse)(Work&, InSpectra, OutTimes);
  void (*keep_first_half)(Work&, Spectra);
};

namespace {

constexpr Kernels kBase{forward_base, inverse_base, keep_base};
constexpr Kernels kAvx2{forward_avx2, inverse_avx2, keep_avx2};
constexpr Kernels kAvx512{forward_avx512, inverse_avx512, keep_avx512};

const Kernels* kernels_for(simd::Isa isa) {
  switch (isa) {
    case simd::Isa::Avx512:
      return &kAvx512;
    case simd::Isa::Avx2:
      return &kAvx2;
    case simd::Isa::Baseline:
      break;
  }
  // Baseline lands here, as would a value outside the enum.
  return &kBase;
}

}  // namespace

// The tables are constants with static lifetime, so the plain pointer needs no owner.
RealFft::RealFft(simd::Isa isa) : kernels_(kernels_for(isa)), work_(std::make_unique<Work>()) {}

// Defaulted here, where Work is a complete type, because unique_ptr must be able to delete it. A
// moved-from object has no working memory and can't transform until it is assigned again.
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;
RealFft::~RealFft() = default;

void RealFft::forward(std::span<const float* const> times, std::span<Spectrum* const> out) {
  kernels_->forward(*work_, times, out);
}

void RealFft::inverse(std::span<const Spectrum* const> in, std::span<float* const> times) {
  kernels_->inverse(*work_, in, times);
}

void RealFft::keep_first_half(std::span<Spectrum* const> spectra) {
  kernels_->keep_first_half(*work_, spectra);
}

void RealFft::forward(std::span<const float> time, Spectrum& out) {
  // Wraps the single buffer as a batch of one, which takes the lone-transform path in every build.
  const float* in[] = {time.data()};
  Spectrum* to[] = {&out};
  kernels_->forward(*work_, Times(in, 1), Spectra(to, 1));
}

void RealFft::inverse(const Spectrum& in, std::span<float> time) {
  const Spectrum* from[] = {&in};
  float* to[] = {time.data()};
  kernels_->inverse(*work_, InSpectra(from, 1), OutTimes(to, 1));
}

void RealFft::forward(std::span<const float> time, std::span<Complex> bins) {
  Spectrum& s = work_->single;
  forward(time, s);
  // Copies the 481 real bins and leaves out the padding; bins must have room for them all.
  for (int k = 0; k < kBins; ++k) bins[k] = {s.re[k], s.im[k]};
}

void RealFft::inverse(std::span<const Complex> bins, std::span<float> time) {
  Spectrum& s = work_->single;
  // The padding of the shared spectrum isn't written, since the transforms ignore it on input.
  for (int k = 0; k < kBins; ++k) {
    s.re[k] = bins[k].real();
    s.im[k] = bins[k].imag();
  }
  inverse(s, time);
}

}  // namespace zelko::audio::fft

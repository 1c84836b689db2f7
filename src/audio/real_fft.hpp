#pragma once
// 960-point real FFT (one 20 ms window at 48 kHz), 481 bins with bins 0 and 480
// real. The inverse is unnormalised: inverse(forward(x)) == 960 * x.
//
// Transforms run eight at a time, one per vector lane, so a batch costs about
// what a single transform does; the echo canceller's per-partition constraint
// (sixty transforms a frame) is what this shape is for.
#include <array>
#include <complex>
#include <memory>
#include <span>

#include "audio/simd.hpp"

namespace zelko::audio::fft {

inline constexpr int kSize = 960;
inline constexpr int kBins = kSize / 2 + 1;  // 481
inline constexpr int kLanes = 8;             // transforms per batch
inline constexpr int kPadded = 488;          // kBins rounded up to whole lanes

using Complex = std::complex<float>;

// A spectrum in split form. Bins kBins..kPadded-1 are padding: kept at zero by
// every transform here, ignored on input.
struct Spectrum {
  alignas(32) std::array<float, kPadded> re{};
  alignas(32) std::array<float, kPadded> im{};
  void clear() {
    re.fill(0.0f);
    im.fill(0.0f);
  }
};

struct Work;
struct Kernels;

class RealFft {
 public:
  explicit RealFft(simd::Isa isa = simd::best());
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  ~RealFft();

  // time: 960 samples; bins: 481 values.
  void forward(std::span<const float> time, std::span<Complex> bins);
  // bins: 481 values (imaginary parts of 0 and 480 are ignored); time: 960 samples.
  void inverse(std::span<const Complex> bins, std::span<float> time);

  // Up to kLanes transforms in one pass; each time span holds 960 samples.
  void forward(std::span<const float* const> times, std::span<Spectrum* const> out);
  void inverse(std::span<const Spectrum* const> in, std::span<float* const> times);
  void forward(std::span<const float> time, Spectrum& out);
  void inverse(const Spectrum& in, std::span<float> time);

  // In place, up to kLanes spectra: back to time, keep samples 0..479 (scaled by
  // 1/960), zero samples 480..959, forward again. Makes each spectrum that of a
  // filter 480 taps long.
  void keep_first_half(std::span<Spectrum* const> spectra);

 private:
  const Kernels* kernels_;
  std::unique_ptr<Work> work_;
};

}  // namespace zelko::audio::fft

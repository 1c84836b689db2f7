#pragma once
// 960-point real FFT (one 20 ms window at 48 kHz), 481 bins with bins 0 and 480
// real. The inverse is unnormalised: inverse(forward(x)) == 960 * x.
// Our own rather than a library's: the echo canceller runs sixty-odd of these
// per 10 ms frame, and this one is several times faster than the packaged
// real FFTs with a permissive licence (bench/real_fft_bench).
#include <array>
#include <complex>
#include <memory>
#include <span>

#include "audio/simd.hpp"

namespace zelko::audio::fft {

inline constexpr int kSize = 960;
inline constexpr int kBins = kSize / 2 + 1;  // 481
inline constexpr int kPadded = 488;          // kBins rounded up to whole vectors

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

  // Several at once; each time buffer holds 960 samples.
  void forward(std::span<const float* const> times, std::span<Spectrum* const> out);
  void inverse(std::span<const Spectrum* const> in, std::span<float* const> times);
  void forward(std::span<const float> time, Spectrum& out);
  void inverse(const Spectrum& in, std::span<float> time);

  // In place, for each spectrum: back to time, keep samples 0..479 (scaled by
  // 1/960), zero samples 480..959, forward again. Makes each spectrum that of a
  // filter 480 taps long.
  void keep_first_half(std::span<Spectrum* const> spectra);

 private:
  const Kernels* kernels_;
  std::unique_ptr<Work> work_;
};

}  // namespace zelko::audio::fft

#pragma once
// A 960-point real FFT (one 20 ms window at 48 kHz) over KissFFT. The inverse
// is unnormalised: inverse(forward(x)) == 960 * x.
#include <complex>
#include <memory>
#include <span>

namespace zelko::audio::fft {

inline constexpr int kSize = 960;
inline constexpr int kBins = kSize / 2 + 1;  // 481; bins 0 and 480 are real

using Complex = std::complex<float>;

class RealFft {
 public:
  RealFft();
  RealFft(RealFft&&) noexcept = default;
  RealFft& operator=(RealFft&&) noexcept = default;
  ~RealFft();

  // time: 960 samples; bins: 481 values.
  void forward(std::span<const float> time, std::span<Complex> bins);
  // bins: 481 values (imaginary parts of 0 and 480 are ignored); time: 960 samples.
  void inverse(std::span<const Complex> bins, std::span<float> time);

 private:
  struct Deleter {
    void operator()(void* cfg) const;
  };
  std::unique_ptr<void, Deleter> forward_;
  std::unique_ptr<void, Deleter> inverse_;
};

}  // namespace zelko::audio::fft

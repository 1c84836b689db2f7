#pragma once
// Residual echo suppressor: works on the canceller's output in the frequency
// domain (square-root Hann, 960 points, 50 % overlap-add, so the output lags the
// input by one frame). While the far end plays it lowers every bin by the echo
// estimate's share, down to a floor, and fills what it takes with comfort noise
// shaped like the background noise it learned while the far end was quiet.
#include <array>
#include <cstdint>
#include <span>

#include "audio/real_fft.hpp"
#include "audio/residual_kernels.hpp"
#include "audio/simd.hpp"

namespace zelko::audio::residual {

inline constexpr int kFrame = 480;

class ResidualSuppressor {
 public:
  explicit ResidualSuppressor(simd::Isa isa = simd::best());

  // The noise generator keeps running across resets.
  void reset();
  // out: the canceller's output, replaced by the result; echo: microphone minus
  // canceller output; echo_only: no near-end talk; far_active: the far end plays.
  void process(std::span<float> out, std::span<const float> echo, bool echo_only, bool far_active);

  float leak() const { return leak_; }

 private:
  // Windows the previous frame followed by the current one into time, and
  // makes the current frame the previous one.
  void window(std::array<float, kFrame>& previous, std::span<const float> current,
              std::array<float, fft::kSize>& time);
  float next_uniform();

  fft::RealFft fft_;
  const kernels::Kernels* kernels_;
  std::array<float, fft::kSize> window_{};
  std::array<float, kFrame> prev_out_{};
  std::array<float, kFrame> prev_echo_{};
  std::array<float, fft::kSize> time_out_{};
  std::array<float, fft::kSize> time_echo_{};
  fft::Spectrum err_;
  fft::Spectrum est_;
  std::array<float, kFrame> overlap_{};
  kernels::BinState bins_;
  kernels::Draws draws_;
  float leak_ = 0.0f;
  std::uint32_t rng_ = 0x12345678u;
};

}  // namespace zelko::audio::residual

#include "audio/residual.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelko::audio::residual {
namespace {

constexpr float kFloorEchoOnly = 0.1f;     // -20 dB
constexpr float kFloorTalk = 0.31622776f;  // -10 dB

}  // namespace

ResidualSuppressor::ResidualSuppressor() {
  for (int n = 0; n < fft::kSize; ++n) {
    window_[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / fft::kSize)));
  }
  reset();
}

void ResidualSuppressor::reset() {
  prev_out_.fill(0.0f);
  prev_echo_.fill(0.0f);
  overlap_.fill(0.0f);
  power_.fill(0.0f);
  noise_.fill(0.0f);
  gain_.fill(1.0f);
  leak_ = 0.0f;
}

void ResidualSuppressor::analyse(std::array<float, kFrame>& previous, std::span<const float> current,
                                 std::array<Complex, fft::kBins>& spectrum) {
  for (int i = 0; i < kFrame; ++i) {
    time_[i] = previous[i] * window_[i];
    time_[kFrame + i] = current[i] * window_[kFrame + i];
  }
  fft_.forward(time_, spectrum);
  std::copy(current.begin(), current.end(), previous.begin());
}

float ResidualSuppressor::next_uniform() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return static_cast<float>(2.0 * (static_cast<double>(rng_) / 4294967296.0) - 1.0);
}

void ResidualSuppressor::process(std::span<float> out, std::span<const float> echo, bool echo_only,
                                 bool far_active) {
  if (out.size() != kFrame || echo.size() != kFrame) return;
  analyse(prev_out_, out, err_);
  analyse(prev_echo_, echo, est_);

  double sy = 0, se = 0;
  for (int k = 0; k < fft::kBins; ++k) {
    sy += std::norm(est_[k]);
    se += std::norm(err_[k]);
  }
  if (echo_only && far_active && sy > 1e-9) {
    leak_ += 0.05f * (static_cast<float>(std::min(se / sy, 1.0)) - leak_);
  }
  const float floor = echo_only ? kFloorEchoOnly : kFloorTalk;
  const float weight = echo_only ? 2.0f * leak_ : leak_;

  for (int k = 0; k < fft::kBins; ++k) {
    const float p = std::norm(err_[k]);
    float target = 1.0f;
    if (far_active) {
      const float t = 1.0f - std::norm(est_[k]) * weight / (p + 1e-12f);
      target = std::isnan(t) ? floor : std::clamp(t, floor, 1.0f);
    } else {
      power_[k] = power_[k] == 0.0f ? p : 0.1f * p + 0.9f * power_[k];
      if (power_[k] < noise_[k] || noise_[k] == 0.0f) {
        noise_[k] = power_[k];
      } else {
        noise_[k] *= 1.002f;
      }
    }
    float& g = gain_[k];
    g += (target - g) * (g > target ? 0.6f : 0.15f);

    const float u1 = next_uniform();
    const float u2 = next_uniform();
    const float len = std::max(std::sqrt(u1 * u1 + u2 * u2), 1e-6f);
    const float amp = std::sqrt(std::max(0.0f, (1.0f - g * g) * 1.5f * noise_[k]));
    err_[k] = g * err_[k] + Complex(u1 / len * amp, u2 / len * amp);
  }
  err_[0].imag(0.0f);
  err_[fft::kBins - 1].imag(0.0f);
  fft_.inverse(err_, time_);
  constexpr float kInv = 1.0f / fft::kSize;
  for (int i = 0; i < kFrame; ++i) {
    out[i] = time_[i] * window_[i] * kInv + overlap_[i];
    overlap_[i] = time_[kFrame + i] * window_[kFrame + i] * kInv;
  }
}

}  // namespace zelko::audio::residual

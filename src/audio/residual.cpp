#include "audio/residual.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelko::audio::residual {
namespace {

constexpr float kFloorEchoOnly = 0.1f;     // -20 dB
constexpr float kFloorTalk = 0.31622776f;  // -10 dB

}  // namespace

ResidualSuppressor::ResidualSuppressor(simd::Isa isa) : fft_(isa), kernels_(&kernels::get(isa)) {
  for (int n = 0; n < fft::kSize; ++n) {
    window_[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / fft::kSize)));
  }
  reset();
}

void ResidualSuppressor::reset() {
  prev_out_.fill(0.0f);
  prev_echo_.fill(0.0f);
  overlap_.fill(0.0f);
  bins_.power.fill(0.0f);
  bins_.noise.fill(0.0f);
  bins_.gain.fill(1.0f);
  leak_ = 0.0f;
}

void ResidualSuppressor::window(std::array<float, kFrame>& previous, std::span<const float> current,
                                std::array<float, fft::kSize>& time) {
  for (int i = 0; i < kFrame; ++i) {
    time[i] = previous[i] * window_[i];
    time[kFrame + i] = current[i] * window_[kFrame + i];
  }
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
  window(prev_out_, out, time_out_);
  window(prev_echo_, echo, time_echo_);
  const float* times[] = {time_out_.data(), time_echo_.data()};
  fft::Spectrum* spectra[] = {&err_, &est_};
  fft_.forward(times, spectra);

  const kernels::Energies sums = kernels_->energies(err_, est_);
  if (echo_only && far_active && sums.echo > 1e-9) {
    leak_ += 0.05f * (static_cast<float>(std::min(sums.error / sums.echo, 1.0)) - leak_);
  }
  const kernels::Shape how{far_active, echo_only ? 2.0f * leak_ : leak_,
                           echo_only ? kFloorEchoOnly : kFloorTalk};

  // The generator runs in a plain loop of its own: each draw needs the last one.
  for (int k = 0; k < fft::kBins; ++k) {
    draws_.u1[k] = next_uniform();
    draws_.u2[k] = next_uniform();
  }
  kernels_->shape(err_, est_, draws_, bins_, how);

  fft_.inverse(err_, time_out_);
  constexpr float kInv = 1.0f / fft::kSize;
  for (int i = 0; i < kFrame; ++i) {
    out[i] = time_out_[i] * window_[i] * kInv + overlap_[i];
    overlap_[i] = time_out_[kFrame + i] * window_[kFrame + i] * kInv;
  }
}

}  // namespace zelko::audio::residual

#pragma once
// Linear echo canceller: a 300 ms partitioned-block frequency-domain filter
// (30 partitions of 10 ms, 960-point overlap-save) with a background filter that
// always adapts and a foreground filter that only takes over when the background
// is clearly better. The reference passes a 41-frame delay line first, so the
// filter can sit behind a bulk lag of up to 400 ms.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/aec_kernels.hpp"
#include "audio/real_fft.hpp"
#include "audio/simd.hpp"

namespace zelko::audio::aec {

inline constexpr int kFrame = 480;
inline constexpr int kPartitions = 30;
static_assert(kPartitions % 2 == 0, "the filter sums take partitions two at a time");
inline constexpr int kDelayFrames = 41;
inline constexpr int kMaxLag = kDelayFrames - 1;

class EchoCanceller {
 public:
  explicit EchoCanceller(simd::Isa isa = simd::best());

  // The frame the speakers just played (once per tick).
  void push_reference(std::span<const float> played);
  // Replaces the microphone frame by the canceller's output.
  void process(std::span<float> mic);
  void reset();
  // Bulk lag in frames, at most 40; a change resets the filters but keeps the delay line.
  void set_lag(int frames);

  bool far_end_active() const { return far_active_; }
  bool foreground_valid() const { return foreground_valid_; }
  int lag() const { return lag_; }
  // Smoothed microphone and output energies for the echo return loss enhancement.
  double mic_energy() const { return mic_energy_; }
  double out_energy() const { return out_energy_; }
  // max(0, 10 log10(mic / output energy)) while the foreground is valid, else 0.
  float erle_db() const;

 private:
  using Spectra = std::vector<fft::Spectrum>;
  void reset_filters();
  void filter_outputs(std::span<const float> mic);
  void adapt(const Spectra& from, const float* norms);

  fft::RealFft fft_;
  const kernels::Kernels* kernels_;
  std::vector<std::array<float, kFrame>> delay_;
  int write_pos_ = 0;
  int lag_ = 0;
  std::array<float, fft::kSize> time_{};
  std::array<float, fft::kSize> time_f_{};
  std::array<float, kFrame> prev_ref_{};
  std::array<float, kFrame> cur_ref_{};
  bool ref_arrived_ = false;
  Spectra x_;  // reference spectra, newest at head_
  int head_ = 0;
  // x_ in filter order (partition k is k frames old).
  std::array<const fft::Spectrum*, kPartitions> ordered_{};
  alignas(32) std::array<float, fft::kPadded> inv_power_{};
  std::array<float, kPartitions> step_{};
  std::array<float, kPartitions> norm_b_{};
  std::array<float, kPartitions> norm_f_{};
  Spectra wb_;        // background
  Spectra wf_;        // foreground
  fft::Spectrum yb_;  // background output, then the error spectrum
  fft::Spectrum yf_;  // foreground output
  std::array<float, kFrame> eb_{};
  std::array<float, kFrame> ef_{};
  double davg1_ = 0, davg2_ = 0, dvar1_ = 0, dvar2_ = 0;
  double mic_energy_ = 0, out_energy_ = 0;
  double syy_s_ = 0, see_s_ = 0;
  int quiet_frames_ = kPartitions;
  bool far_active_ = false;
  bool foreground_valid_ = false;
};

}  // namespace zelko::audio::aec

#include "audio/aec.hpp"

#include <algorithm>
#include <cmath>

namespace zelko::audio::aec {
namespace {

constexpr float kInvSize = 1.0f / static_cast<float>(fft::kSize);

}  // namespace

EchoCanceller::EchoCanceller(simd::Isa isa)
    : fft_(isa),
      kernels_(&kernels::get(isa)),
      delay_(kDelayFrames),
      x_(kPartitions),
      wb_(kPartitions),
      wf_(kPartitions) {
  step_.fill(1.0f);
  reset();
}

void EchoCanceller::reset() {
  for (auto& f : delay_) f.fill(0.0f);
  write_pos_ = 0;
  lag_ = 0;
  reset_filters();
}

void EchoCanceller::reset_filters() {
  prev_ref_.fill(0.0f);
  cur_ref_.fill(0.0f);
  ref_arrived_ = false;
  for (auto& s : x_) s.clear();
  for (auto& s : wb_) s.clear();
  for (auto& s : wf_) s.clear();
  foreground_valid_ = false;
  davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
  mic_energy_ = out_energy_ = 0;
  syy_s_ = see_s_ = 0;
  quiet_frames_ = kPartitions;
}

void EchoCanceller::set_lag(int frames) {
  const int lag = std::clamp(frames, 0, kMaxLag);
  if (lag == lag_) return;
  reset_filters();
  lag_ = lag;
}

void EchoCanceller::push_reference(std::span<const float> played) {
  const std::size_t n = std::min<std::size_t>(played.size(), kFrame);
  auto& slot = delay_[write_pos_];
  std::copy_n(played.begin(), n, slot.begin());
  std::fill(slot.begin() + n, slot.end(), 0.0f);
  cur_ref_ = delay_[(write_pos_ - lag_ + kDelayFrames) % kDelayFrames];
  write_pos_ = (write_pos_ + 1) % kDelayFrames;
  ref_arrived_ = true;
}

float EchoCanceller::erle_db() const {
  if (!foreground_valid_ || !(mic_energy_ > 0) || !(out_energy_ > 0)) return 0.0f;
  return std::max(0.0f, static_cast<float>(10.0 * std::log10(mic_energy_ / out_energy_)));
}

void EchoCanceller::filter_outputs(std::span<const float> mic) {
  const bool both = foreground_valid_;
  kernels_->filter_outputs(ordered_, wb_.data(), both ? wf_.data() : nullptr, yb_, yf_, norm_b_.data(),
                           norm_f_.data());
  if (both) {
    const fft::Spectrum* in[] = {&yb_, &yf_};
    float* out[] = {time_.data(), time_f_.data()};
    fft_.inverse(in, out);
    for (int i = 0; i < kFrame; ++i) ef_[i] = mic[i] - time_f_[kFrame + i] * kInvSize;
  } else {
    fft_.inverse(yb_, time_);
    std::copy(mic.begin(), mic.end(), ef_.begin());
  }
  for (int i = 0; i < kFrame; ++i) eb_[i] = mic[i] - time_[kFrame + i] * kInvSize;
}

void EchoCanceller::process(std::span<float> mic) {
  if (mic.size() != kFrame) return;
  if (!ref_arrived_) cur_ref_.fill(0.0f);
  ref_arrived_ = false;

  const double ref_ms = kernels_->energy(cur_ref_.data()) / kFrame;
  // The far end counts as active while anything it played is still within the
  // filter's 300 ms reach: with a long echo path most of the echo arrives after
  // a short burst has ended, and must be learned and suppressed all the same.
  const bool playing = ref_ms > 0 && 10.0 * std::log10(ref_ms) >= -60.0;
  quiet_frames_ = playing ? 0 : std::min(quiet_frames_ + 1, kPartitions);
  far_active_ = quiet_frames_ < kPartitions;

  std::copy(prev_ref_.begin(), prev_ref_.end(), time_.begin());
  std::copy(cur_ref_.begin(), cur_ref_.end(), time_.begin() + kFrame);
  prev_ref_ = cur_ref_;
  head_ = (head_ + kPartitions - 1) % kPartitions;
  fft_.forward(time_, x_[head_]);
  for (int k = 0; k < kPartitions; ++k) ordered_[k] = &x_[(head_ + k) % kPartitions];

  filter_outputs(mic);

  const kernels::FrameEnergies sums = kernels_->frame_energies(mic.data(), eb_.data(), ef_.data());
  const double syy = sums.mic;
  const double see = sums.background;
  double sff = sums.foreground;
  const double dbf = sums.difference;
  if (!std::isfinite(see) || !std::isfinite(sff)) {
    reset();
    return;
  }

  const double diff = sff - see;
  davg1_ = 0.36 * davg1_ + 0.64 * diff;
  davg2_ = 0.7225 * davg2_ + 0.2775 * diff;
  dvar1_ = 0.1296 * dvar1_ + 0.4096 * sff * dbf;
  dvar2_ = 0.52200625 * dvar2_ + 0.07700625 * sff * dbf;

  // What the background adapts from: itself, or the foreground when it has
  // just fallen back to it. Adoption swaps the two sets instead of copying, so
  // the background's old values then sit in wf_ as well.
  const Spectra* from = &wb_;
  const float* norms = norm_b_.data();
  bool adopted = false;
  if (far_active_) {
    syy_s_ += 0.02 * (syy - syy_s_);
    see_s_ += 0.02 * (see - see_s_);
    if (foreground_valid_ || syy_s_ > 3.98 * see_s_) {
      adopted = diff * std::abs(diff) > sff * dbf || davg1_ * std::abs(davg1_) > 0.5 * dvar1_ ||
                davg2_ * std::abs(davg2_) > 0.25 * dvar2_;
    }
    if (adopted) {
      std::swap(wb_, wf_);
      from = &wf_;
      ef_ = eb_;
      foreground_valid_ = true;
      davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
      sff = see;
    }
  }
  // Falling back only makes sense towards a filter that works: with no valid
  // foreground it would wipe the background after every short far-end burst.
  if (!adopted && foreground_valid_) {
    const bool fall_back = -diff * std::abs(diff) > 4.0 * sff * dbf ||
                           -davg1_ * std::abs(davg1_) > 4.0 * dvar1_ ||
                           -davg2_ * std::abs(davg2_) > 4.0 * dvar2_;
    if (fall_back) {
      from = &wf_;
      norms = norm_f_.data();
      eb_ = ef_;
      davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
    }
  }

  if (!far_active_) {
    // Only a fall-back gets here with from != &wb_ (adoption needs the far end).
    if (from != &wb_) wb_ = *from;
    if (foreground_valid_) std::copy(ef_.begin(), ef_.end(), mic.begin());
    return;
  }

  adapt(*from, norms);
  if (foreground_valid_) {
    mic_energy_ += 0.02 * (syy - mic_energy_);
    out_energy_ += 0.02 * (sff - out_energy_);
    std::copy(ef_.begin(), ef_.end(), mic.begin());
  }
}

// wb_ = from + step, then every partition cut back to 480 taps. norms: the
// size of each partition of from.
void EchoCanceller::adapt(const Spectra& from, const float* norms) {
  std::fill(time_.begin(), time_.begin() + kFrame, 0.0f);
  std::copy(eb_.begin(), eb_.end(), time_.begin() + kFrame);
  fft::Spectrum& e = yb_;  // the background output is spent
  fft_.forward(time_, e);

  float largest = 1e-9f;
  for (int k = 0; k < kPartitions; ++k) largest = std::max(largest, norms[k]);
  float total = 0;
  for (int k = 0; k < kPartitions; ++k) {
    step_[k] = norms[k] + 0.1f * largest;
    total += step_[k];
  }
  const float scale = static_cast<float>(kPartitions) / total;
  for (float& s : step_) s *= scale;

  kernels_->inverse_power(ordered_, step_.data(), 0.0288f, inv_power_.data());
  kernels_->update(ordered_, e, inv_power_.data(), step_.data(), 0.6f, from.data(), wb_.data());

  // Keep every partition a 480-tap filter (zero second half in time).
  fft::Spectrum* partitions[kPartitions];
  for (int k = 0; k < kPartitions; ++k) partitions[k] = &wb_[k];
  fft_.keep_first_half(partitions);
}

}  // namespace zelko::audio::aec

#include "audio/aec.hpp"

#include <algorithm>
#include <cmath>

namespace zelko::audio::aec {
namespace {

constexpr float kInvSize = 1.0f / static_cast<float>(fft::kSize);

double frame_energy(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return s;
}

}  // namespace

EchoCanceller::EchoCanceller() : delay_(kDelayFrames), x_(kPartitions), wb_(kPartitions), wf_(kPartitions) {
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
  for (auto& s : x_) s.fill(Complex{});
  power_.fill(0.0f);
  for (auto& s : wb_) s.fill(Complex{});
  for (auto& s : wf_) s.fill(Complex{});
  foreground_valid_ = false;
  davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
  a_ = b_ = 0;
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
  if (!foreground_valid_ || !(a_ > 0) || !(b_ > 0)) return 0.0f;
  return std::max(0.0f, static_cast<float>(10.0 * std::log10(a_ / b_)));
}

void EchoCanceller::filter_output(const std::vector<Spectrum>& w, std::span<const float> mic,
                                  std::span<float> err) {
  // Plain float arithmetic on the interleaved bins: std::complex's checked
  // multiply keeps the compiler from vectorising these loops.
  float* y = reinterpret_cast<float*>(spec_.data());
  std::fill(y, y + 2 * fft::kBins, 0.0f);
  for (int k = 0; k < kPartitions; ++k) {
    const float* x = reinterpret_cast<const float*>(x_[(head_ + k) % kPartitions].data());
    const float* wk = reinterpret_cast<const float*>(w[k].data());
    for (int b = 0; b < 2 * fft::kBins; b += 2) {
      y[b] += x[b] * wk[b] - x[b + 1] * wk[b + 1];
      y[b + 1] += x[b] * wk[b + 1] + x[b + 1] * wk[b];
    }
  }
  spec_[0].imag(0.0f);
  spec_[fft::kBins - 1].imag(0.0f);
  fft_.inverse(spec_, time_);
  for (int i = 0; i < kFrame; ++i) err[i] = mic[i] - time_[kFrame + i] * kInvSize;
}

void EchoCanceller::process(std::span<float> mic) {
  if (mic.size() != kFrame) return;
  if (!ref_arrived_) cur_ref_.fill(0.0f);
  ref_arrived_ = false;

  const double ref_ms = frame_energy(cur_ref_) / kFrame;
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

  filter_output(wb_, mic, eb_);
  if (foreground_valid_) {
    filter_output(wf_, mic, ef_);
  } else {
    std::copy(mic.begin(), mic.end(), ef_.begin());
  }

  const double syy = frame_energy(mic);
  const double see = frame_energy(eb_);
  double sff = frame_energy(ef_);
  double dbf = 0;
  for (int i = 0; i < kFrame; ++i) {
    const double d = static_cast<double>(ef_[i]) - eb_[i];
    dbf += d * d;
  }
  if (!std::isfinite(see) || !std::isfinite(sff)) {
    reset();
    return;
  }

  const double diff = sff - see;
  davg1_ = 0.36 * davg1_ + 0.64 * diff;
  davg2_ = 0.7225 * davg2_ + 0.2775 * diff;
  dvar1_ = 0.1296 * dvar1_ + 0.4096 * sff * dbf;
  dvar2_ = 0.52200625 * dvar2_ + 0.07700625 * sff * dbf;

  bool adopted = false;
  if (far_active_) {
    syy_s_ += 0.02 * (syy - syy_s_);
    see_s_ += 0.02 * (see - see_s_);
    if (foreground_valid_ || syy_s_ > 3.98 * see_s_) {
      adopted = diff * std::abs(diff) > sff * dbf || davg1_ * std::abs(davg1_) > 0.5 * dvar1_ ||
                davg2_ * std::abs(davg2_) > 0.25 * dvar2_;
    }
    if (adopted) {
      wf_ = wb_;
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
      wb_ = wf_;
      eb_ = ef_;
      davg1_ = davg2_ = dvar1_ = dvar2_ = 0;
    }
  }

  if (!far_active_) {
    if (foreground_valid_) std::copy(ef_.begin(), ef_.end(), mic.begin());
    return;
  }

  adapt();
  if (foreground_valid_) {
    a_ += 0.02 * (syy - a_);
    b_ += 0.02 * (sff - b_);
    std::copy(ef_.begin(), ef_.end(), mic.begin());
  }
}

void EchoCanceller::adapt() {
  std::fill(time_.begin(), time_.begin() + kFrame, 0.0f);
  std::copy(eb_.begin(), eb_.end(), time_.begin() + kFrame);
  fft_.forward(time_, spec_);

  float largest = 1e-9f;
  for (int k = 0; k < kPartitions; ++k) {
    const float* w = reinterpret_cast<const float*>(wb_[k].data());
    float sum = 0;
    for (int b = 0; b < 2 * fft::kBins; ++b) sum += w[b] * w[b];
    step_[k] = std::sqrt(sum);
    largest = std::max(largest, step_[k]);
  }
  float total = 0;
  for (float& s : step_) {
    s += 0.1f * largest;
    total += s;
  }
  const float scale = static_cast<float>(kPartitions) / total;
  for (float& s : step_) s *= scale;

  power_.fill(0.0288f);
  for (int k = 0; k < kPartitions; ++k) {
    const float* x = reinterpret_cast<const float*>(x_[(head_ + k) % kPartitions].data());
    const float sk = step_[k];
    for (int b = 0; b < fft::kBins; ++b)
      power_[b] += sk * (x[2 * b] * x[2 * b] + x[2 * b + 1] * x[2 * b + 1]);
  }
  // Per-bin step twice over (real and imaginary slot), so the update runs flat.
  for (int b = 0; b < fft::kBins; ++b) inv_power_[2 * b] = inv_power_[2 * b + 1] = 1.0f / power_[b];
  const float* e = reinterpret_cast<const float*>(spec_.data());
  for (int k = 0; k < kPartitions; ++k) {
    const float* x = reinterpret_cast<const float*>(x_[(head_ + k) % kPartitions].data());
    float* w = reinterpret_cast<float*>(wb_[k].data());
    const float mu = 0.6f * step_[k];
    for (int b = 0; b < 2 * fft::kBins; b += 2) {
      // conj(x) * e
      const float re = x[b] * e[b] + x[b + 1] * e[b + 1];
      const float im = x[b] * e[b + 1] - x[b + 1] * e[b];
      w[b] += mu * inv_power_[b] * re;
      w[b + 1] += mu * inv_power_[b + 1] * im;
    }
  }

  // Keep every partition a 480-tap filter (zero second half in time).
  for (int n = 0; n < kPartitions; ++n) {
    Spectrum& w = wb_[n];
    w[0].imag(0.0f);
    w[fft::kBins - 1].imag(0.0f);
    fft_.inverse(w, time_);
    for (int i = 0; i < kFrame; ++i) time_[i] *= kInvSize;
    std::fill(time_.begin() + kFrame, time_.end(), 0.0f);
    fft_.forward(time_, w);
  }
}

}  // namespace zelko::audio::aec

/*
 * Frame gaps set the fill target in note_gap, and update compares the smoothed fill with it to get
 * the playback ratio.
 */
#include "audio/drift_control.hpp"

#include <algorithm>

namespace zelko::audio {

namespace {
constexpr std::uint32_t kWindowFrames = 500;
}

DriftControl::DriftControl(std::uint32_t rate, std::uint64_t base_target)
    : rate_(static_cast<double>(std::max<std::uint32_t>(rate, 1))),
      base_target_(static_cast<double>(base_target)),
      target_(base_target_),
      fill_average_(base_target_) {}

double DriftControl::update(double fill) {
  fill_average_ += (fill - fill_average_) * 0.01;
  const double error = (fill_average_ - target_) / rate_;
  integral_ = std::clamp(integral_ + 0.01 * error, -0.05, 0.05);
  const double correction = std::clamp(0.4 * error + 0.04 * integral_, -0.001, 0.001);
  // At 48 kHz, 480 samples too many give error 0.01; 0.4 * 0.01 is cut to 0.001, so the ratio is
  // 0.999.
  ratio_ = 1.0 - correction;
  return ratio_;
}

void DriftControl::note_gap(std::uint64_t gap_us) {
  window_max_gap_ = std::max(window_max_gap_, gap_us);
  std::uint64_t effective;
  if (++window_count_ >= kWindowFrames) {
    held_max_gap_ = window_max_gap_;
    effective = held_max_gap_;
    window_max_gap_ = 0;
    window_count_ = 0;
  } else {
    effective = std::max(window_max_gap_, held_max_gap_);
  }
  // A 25 ms gap allows 15 ms, or 720 samples at 48 kHz.
  const double allowance_ms = std::clamp(static_cast<double>(effective) / 1000.0 - 10.0, 0.0, 30.0);
  target_ = base_target_ + allowance_ms * rate_ / 1000.0;
}

}  // namespace zelko::audio

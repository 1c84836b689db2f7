#pragma once
// Keeps the output ring near a fill target while microphone and speakers run
// on independent clocks: a PI controller on the smoothed fill steers the
// playback ratio by at most 0.1 %, and late frames raise the target.
#include <cstdint>

namespace zelko::audio {

class DriftControl {
 public:
  DriftControl(std::uint32_t rate, std::uint64_t base_target);

  // One fill estimate (output samples) after a frame; returns the new ratio.
  double update(double fill);
  // The gap (µs) since the previous frame.
  void note_gap(std::uint64_t gap_us);

  double rate() const { return rate_; }
  double target() const { return target_; }
  double base_target() const { return base_target_; }
  double fill_average() const { return fill_average_; }
  double ratio() const { return ratio_; }

 private:
  double rate_;
  double base_target_;
  double target_;
  std::uint64_t window_max_gap_ = 0;
  std::uint64_t held_max_gap_ = 0;
  double fill_average_;
  double integral_ = 0.0;
  double ratio_ = 1.0;
  std::uint32_t window_count_ = 0;
};

}  // namespace zelko::audio

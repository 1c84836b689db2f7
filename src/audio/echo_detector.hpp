#pragma once
// Decides from frame levels alone whether the microphone hears the speakers:
// correlates the frame-to-frame level changes of the microphone with those of
// the far end at lags of 10 ms to 1 s, locks onto a stable lag, learns the echo
// path loss and tells near-end talk apart from echo.
#include <array>
#include <cstdint>

namespace zelko::audio::echo {

inline constexpr int kMicHistory = 100;
inline constexpr int kFarHistory = 210;
inline constexpr int kMaxLag = 100;

class EchoDetector {
 public:
  explicit EchoDetector(bool forced_leak);

  // Far-end level of this tick in dB (the tick writes it before the capture chain runs).
  void push_far(float level_db);
  // Microphone level in dB after noise suppression; returns locked or forced leak.
  bool process(float level_db);

  bool locked() const { return locked_; }
  bool forced_leak() const { return forced_leak_; }
  int locked_lag() const { return locked_lag_; }
  int best_lag() const { return best_lag_; }
  float correlation() const { return r_; }
  float deviation() const { return deviation_; }
  int movement() const { return movement_; }
  bool matched() const { return matched_; }
  std::uint32_t talk_hold() const { return talk_hold_; }
  float level_difference() const { return level_diff_; }
  float expected_echo() const { return expected_; }
  // No near-end talk over a locked echo (or a forced leak without a lock).
  bool echo_only() const { return locked_ ? talk_hold_ == 0 : forced_leak_; }

 private:
  void analyse();
  float far_at_age(int age) const;

  std::array<float, kMicHistory> mic_{};
  int mic_index_ = 0;
  std::array<float, kFarHistory> far_{};
  int far_index_ = 0;
  std::array<float, kFarHistory> far_ordered_{};
  std::array<float, kFarHistory> far_delta_{};
  std::array<float, kMicHistory - 1> mic_delta_{};

  int previous_best_ = 0;
  int locked_lag_ = 0;
  int best_lag_ = 0;
  float r_ = 0.0f;
  float deviation_ = 0.0f;
  int movement_ = 0;
  bool matched_ = false;
  int frame_counter_ = 0;
  int stable_ = 0;
  std::uint32_t since_lock_ = 0;
  float level_diff_ = 20.0f;
  float expected_ = -60.0f;
  std::uint32_t talk_hold_ = 0;
  float mic_floor_ = 0.0f;
  bool locked_ = false;
  bool forced_leak_ = false;
};

}  // namespace zelko::audio::echo

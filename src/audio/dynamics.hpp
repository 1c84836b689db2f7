#pragma once
// Level and gain tools shared by the capture chain and the receive mixer.
// All work on 480-sample frames at 48 kHz; gains are held in dB.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/config.hpp"

namespace zelko::audio::dynamics {

inline constexpr float kFloorDb = -90.0f;

// 20*log10(rms), -90 for no samples or silence, never below -90.
float level_db(std::span<const float> samples);
// level_db clamped to [-60, 0].
float level_meter(std::span<const float> samples);
// Largest magnitude.
float peak(std::span<const float> samples);
// 10^(db/20).
float db_to_gain(float db);

class LevelTracker {
 public:
  // A speech level when speech continues and was sustained half a second ago.
  std::optional<float> update(float level_db, bool speech_possible);
  float floor_db() const { return floor_; }
  bool speech() const { return speech_; }
  std::optional<float> output() const { return has_output_ ? std::optional<float>(output_) : std::nullopt; }

 private:
  struct Entry {
    std::uint32_t sustained = 0;
    float level = 0.0f;
  };
  bool has_output_ = false;
  float output_ = 0.0f;
  std::array<Entry, 50> history_{};
  float floor_ = 0.0f;
  float level_ = -90.0f;
  float variability_ = 20.0f;
  bool speech_ = false;
  std::uint32_t index_ = 0;
  std::uint32_t run_ = 0;
};

// Automatic gain of our own microphone toward -20 dBFS.
class CaptureAgc {
 public:
  // Linear gain after this frame.
  float gain(std::span<const float> frame, float voice_probability, bool suppressor_on, bool echo);
  // Tracks a frame level with a given speech flag (the capture chain runs the steps inline).
  float update(float level_db, bool speech_possible);
  float correction_db() const { return correction_; }
  float linear_gain() const { return gain_; }

 private:
  LevelTracker tracker_;
  float correction_ = 0.0f;
  float gain_ = 1.0f;
};

// Per-friend leveling toward the tuning target.
class Leveling {
 public:
  float gain(std::span<const float> frame);
  void set_tuning(const Tuning& tuning);
  // Ignores values that are not finite; clamps into +-maximum.
  void set_correction(float db);
  float correction_db() const { return correction_; }
  float linear_gain() const { return gain_; }
  float target_dbfs() const { return target_; }
  float max_correction_db() const { return maximum_; }
  float slew_db_per_frame() const { return slew_; }

 private:
  LevelTracker tracker_;
  float correction_ = 0.0f;
  float gain_ = 1.0f;
  float target_ = -20.0f;
  float maximum_ = 12.0f;
  float slew_ = 0.06f;
};

class Ducker {
 public:
  void apply(std::span<float> frame, bool active);
  float duck_db() const { return duck_; }

 private:
  float duck_ = 0.0f;
};

class CaptureCompressor {
 public:
  explicit CaptureCompressor(Compressor mode = Compressor::Off) { set_mode(mode); }
  // Off also resets the gain to 0 dB.
  void set_mode(Compressor mode);
  Compressor mode() const { return mode_; }
  void process(std::span<float> frame);
  float gain_db() const { return gain_db_; }

 private:
  float coefficient_ = 0.0f;
  float power_ = 0.0f;
  float gain_db_ = 0.0f;
  float last_ = 1.0f;
  Compressor mode_ = Compressor::Off;
};

class FriendCompressor {
 public:
  // Sets the friend's mode against a target level (dBFS).
  void configure(audio::Leveling mode, float target_dbfs);
  // Keeps the mode, moves the threshold with a new target.
  void set_target(float target_dbfs);
  audio::Leveling mode() const { return mode_; }
  void process(std::span<float> frame);
  float gain_db() const { return gain_db_; }
  float threshold_dbfs() const { return threshold_; }

 private:
  float target_ = -20.0f;
  float threshold_ = -20.0f;
  float coefficient_ = 0.0f;
  float makeup_ = 1.0f;
  float power_ = 0.0f;
  float gain_db_ = 0.0f;
  float last_ = 1.0f;
  audio::Leveling mode_ = audio::Leveling::Off;
};

// Look-ahead peak limiter (48 samples, 1 ms).
class Limiter {
 public:
  explicit Limiter(float ceiling_dbfs = -1.0f);
  // dBFS clamped to [-6, -0.5], not finite: -1.
  void set_ceiling(float dbfs);
  float ceiling() const { return ceiling_; }
  void process(std::span<float> frame);

 private:
  static constexpr int kLookahead = 48;
  std::array<float, kLookahead> delay_{};
  std::array<float, kLookahead> gains_{};
  int pos_ = 0;
  int hold_ = 0;
  float gain_ = 1.0f;
  float ceiling_ = 0.891250908f;
};

}  // namespace zelko::audio::dynamics

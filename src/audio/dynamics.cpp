/*
 * Measures frame levels and turns them into gains. LevelTracker yields a level only during
 * sustained speech, and the two levelers walk a correction in dB toward their target with it,
 * holding still in between. Both compressors run compress_blocks on their own state, and the
 * limiter delays the signal so that its gain can fall before a peak comes out. The stateful
 * classes carry their values from frame to frame, so frames of one stream must arrive in order at
 * the same object.
 */
#include "audio/dynamics.hpp"

#include <algorithm>
#include <cmath>

namespace zelko::audio::dynamics {

float level_db(std::span<const float> samples) {
  if (samples.empty()) return kFloorDb;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  const double mean = sum / static_cast<double>(samples.size());
  if (!(mean > 0.0)) return kFloorDb;  // exact silence, or NaN
  const double db = 10.0 * std::log10(mean);
  return db < kFloorDb ? kFloorDb : static_cast<float>(db);
}

float level_meter(std::span<const float> samples) { return std::clamp(level_db(samples), -60.0f, 0.0f); }

float peak(std::span<const float> samples) {
  float p = 0.0f;
  // std::max returns its first argument when the second is NaN, so NaN samples are ignored.
  for (float x : samples) p = std::max(p, std::fabs(x));
  return p;
}

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

std::optional<float> LevelTracker::update(float x, bool speech_possible) {
  if (std::isnan(x)) x = kFloorDb;
  const float e = std::max(x, kFloorDb);
  if (e < floor_) {
    floor_ = e;
  } else {
    // The floor drops at once but rises by at most 0.02 dB a frame, so speech hardly lifts it.
    floor_ = std::min(floor_ + 0.02f, e);
  }
  // Must run before level_ moves; measured afterwards, the deviation would shrink to 0.7 of its
  // size.
  variability_ += 0.05f * (std::fabs(e - level_) - variability_);
  level_ += 0.3f * (e - level_);
  // A steady sound counts as background: once the variation is small, the floor jumps up to the
  // smoothed level.
  if (variability_ < 1.5f) floor_ = std::max(floor_, level_);
  float threshold = std::max(floor_ + 9.0f, -45.0f);
  // Hysteresis: with a floor of -60 dB speech starts above -45 and lasts until the level is at or
  // below -48.
  if (speech_) threshold -= 3.0f;
  speech_ = e > threshold;

  const bool s = speech_possible && speech_;
  bool sustained = false;
  if (s) {
    if (run_ != UINT32_MAX) ++run_;
    sustained = run_ >= 10;
  } else {
    run_ = 0;
  }
  // Read before the slot is overwritten, this is the entry from 50 calls ago. The first 50 calls
  // find empty entries and so return no level.
  const Entry taken = history_[index_];
  history_[index_] = Entry{sustained ? 1u : 0u, x};
  index_ = (index_ + 1) % history_.size();

  if (s && taken.sustained != 0) {
    output_ = has_output_ ? output_ + 0.025f * (taken.level - output_) : taken.level;
    has_output_ = true;
    return output_;
  }
  return std::nullopt;
}

namespace {

// One slew-limited step of a gain correction toward want.
bool step_correction(float want, float maximum, float slew, float& correction, float& gain) {
  // The inner clamp bounds the goal, the outer one the step. A speech level of -32 against a
  // target of -20 wants +12 dB, which takes about 400 updates at 0.03 dB each. A NaN step is
  // dropped, as it would stick in the correction.
  const float step = std::clamp(std::clamp(want, -maximum, maximum) - correction, -slew, slew);
  if (step == 0.0f || std::isnan(step)) return false;
  correction += step;
  gain = db_to_gain(correction);
  return true;
}

}  // namespace

float CaptureAgc::update(float level, bool speech_possible) {
  if (auto l = tracker_.update(level, speech_possible))
    step_correction(-20.0f - *l, 12.0f, 0.03f, correction_, gain_);
  return gain_;
}

float CaptureAgc::gain(std::span<const float> frame, float voice_probability, bool suppressor_on, bool echo) {
  // With the suppressor off the voice probability is disregarded. Echo blocks learning, so that
  // the far end's voice doesn't steer our own gain.
  const bool possible = (voice_probability >= 0.5f || !suppressor_on) && !echo;
  return update(level_db(frame), possible);
}

float Leveling::gain(std::span<const float> frame) {
  if (auto l = tracker_.update(level_db(frame), true))
    step_correction(target_ - *l, maximum_, slew_, correction_, gain_);
  return gain_;
}

void Leveling::set_tuning(const Tuning& t) {
  target_ = clamp_finite(t.target_dbfs, -26.0f, -14.0f, -20.0f);
  maximum_ = clamp_finite(t.max_correction_db, 0.0f, 12.0f, 12.0f);
  // From dB per second to dB per frame at 100 frames a second: 6 becomes 0.06.
  slew_ = clamp_finite(t.slew_db_per_s, 2.0f, 12.0f, 6.0f) / 100.0f;
  const float c = std::clamp(correction_, -maximum_, maximum_);
  // A lowered maximum takes effect immediately rather than at the slew rate.
  if (c != correction_) {
    correction_ = c;
    gain_ = db_to_gain(correction_);
  }
}

void Leveling::set_correction(float db) {
  if (!std::isfinite(db)) return;
  correction_ = std::clamp(db, -maximum_, maximum_);
  gain_ = db_to_gain(correction_);
}

void Ducker::apply(std::span<float> frame, bool active) {
  const float old_db = duck_;
  // Full ducking takes two frames (0, -10, -20 dB), recovery eight at 2.5 dB each. The min lands
  // on exactly 0, which the early return below relies on.
  const float new_db = active ? std::max(duck_ - 10.0f, -20.0f) : std::min(duck_ + 2.5f, 0.0f);
  duck_ = new_db;
  if (old_db == 0.0f && new_db == 0.0f) return;
  const float g0 = db_to_gain(old_db);
  const float g1 = db_to_gain(new_db);
  const float n = static_cast<float>(frame.size());
  // The ramp reaches g1 on the last sample, where the next frame starts, so the gain has no jump
  // between frames.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] *= g0 + (g1 - g0) * (static_cast<float>(i + 1) / n);
}

namespace {

constexpr std::size_t kBlock = 16;
constexpr float kPowerCoeff = 0.0041579986f;

// The block compressor shared by the capture and friend sides.
void compress_blocks(std::span<float> frame, float& power, float& gain_db, float& last, float coefficient,
                     float offset_db, float attack, float release, float makeup) {
  for (std::size_t start = 0; start < frame.size(); start += kBlock) {
    const std::size_t end = std::min(start + kBlock, frame.size());
    for (std::size_t i = start; i < end; ++i) {
      const float x = frame[i];
      power += (x * x - power) * kPowerCoeff;
    }
    // One NaN or infinite sample would otherwise stay in the running power for good.
    if (!std::isfinite(power)) power = 0.0f;
    if (power < 1e-15f) power = 0.0f;
    const float over = 10.0f * std::log10(std::max(power, 1e-12f)) + offset_db;
    // Above the threshold, each dB over costs coefficient dB: 10 dB over at 0.5 gives -5 dB.
    const float target = over > 0.0f ? -coefficient * over : 0.0f;
    gain_db += (target - gain_db) * (gain_db > target ? attack : release);
    const float g = db_to_gain(gain_db);
    const float len = static_cast<float>(kBlock);
    for (std::size_t i = start; i < end; ++i) {
      const float k = static_cast<float>(i - start + 1);
      frame[i] *= (last + (g - last) * (k / len)) * makeup;
    }
    last = g;
  }
}

}  // namespace

void CaptureCompressor::set_mode(Compressor mode) {
  mode_ = mode;
  coefficient_ = compressor_amount(mode);
  if (mode == Compressor::Off) {
    gain_db_ = 0.0f;
    last_ = 1.0f;
  }
}

void CaptureCompressor::process(std::span<float> frame) {
  if (mode_ == Compressor::Off) return;
  compress_blocks(frame, power_, gain_db_, last_, coefficient_, 24.0f, 0.0644938275f, 0.00332778413f, 1.0f);
}

void FriendCompressor::configure(audio::Leveling mode, float target_dbfs) {
  mode_ = mode;
  target_ = target_dbfs;
  const LevelingPreset p = leveling_preset(mode);
  coefficient_ = p.coefficient;
  makeup_ = p.makeup;
  // Depends on target_ and the preset, so both must be set first.
  threshold_ = target_ + p.threshold_offset_db;
  if (mode == audio::Leveling::Off) {
    gain_db_ = 0.0f;
    last_ = 1.0f;
  }
}

void FriendCompressor::set_target(float target_dbfs) {
  target_ = target_dbfs;
  threshold_ = target_ + leveling_preset(mode_).threshold_offset_db;
}

void FriendCompressor::process(std::span<float> frame) {
  if (mode_ == audio::Leveling::Off) return;
  // The threshold is passed negated: at -20 dBFS the offset is +20, so a power of -10 dB is 10 dB
  // over.
  compress_blocks(frame, power_, gain_db_, last_, coefficient_, -threshold_, 0.10516689f, 0.00221975474f,
                  makeup_);
}

Limiter::Limiter(float ceiling_dbfs) {
  // The array starts as zeros, which would fade in the first 48 samples from silence.
  gains_.fill(1.0f);
  set_ceiling(ceiling_dbfs);
}

void Limiter::set_ceiling(float dbfs) { ceiling_ = db_to_gain(clamp_finite(dbfs, -6.0f, -0.5f, -1.0f)); }

void Limiter::process(std::span<float> frame) {
  // Summed afresh for each frame, so rounding errors in the running sum can't build up.
  float sum = 0.0f;
  for (float g : gains_) sum += g;
  for (float& sample : frame) {
    float x = std::isfinite(sample) ? sample : 0.0f;
    const float mag = std::fabs(x);
    const float need = mag > ceiling_ ? ceiling_ / mag : 1.0f;
    if (need < 1.0f) {
      gain_ = std::min(gain_, need);
      // A peak of 1.78 under a ceiling of 0.89 needs gain 0.5. It leaves the delay 48 samples
      // later, and the hold lasts just that long, so by then every gain in the averaged window is
      // at or below 0.5.
      hold_ = kLookahead;
    } else if (hold_ > 0) {
      --hold_;
    } else {
      gain_ += (1.0f - gain_) * 0.000208318f;
    }
    // Reading this slot before x is stored in it makes the delay exactly 48 samples.
    const float delayed = delay_[pos_];
    const float oldest = gains_[pos_];
    gains_[pos_] = gain_;
    sum += gain_ - oldest;
    sample = std::clamp(delayed * sum / static_cast<float>(kLookahead), -1.0f, 1.0f);
    delay_[pos_] = x;
    pos_ = (pos_ + 1) % kLookahead;
  }
}

}  // namespace zelko::audio::dynamics

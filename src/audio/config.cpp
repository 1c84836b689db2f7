/*
 * Brings level-control and jitter settings into usable ranges, turns compression and leveling
 * choices into numbers, and renders configuration records as text. Nothing here keeps state: the
 * clamping and effective-value methods return new values and leave the stored fields as they were,
 * so a caller has to use the result. Text is built from the inside out, with the PipelineConfig
 * overload calling the overloads for its parts and floats passing through one shared formatter.
 */
#include "audio/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zelko::audio {

// The finite test must come before the clamp: std::clamp would pass NaN through and put an
// infinity on a bound. For target_dbfs, +inf therefore gives -20, not -14.
float clamp_finite(float v, float lo, float hi, float fallback) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}

Tuning Tuning::clamped() const {
  // Filled by position, so the rows must keep the field order of Tuning. The last argument in each
  // row equals that field's default: a target_dbfs of -40 becomes -26, while NaN becomes -20.
  return Tuning{
      clamp_finite(target_dbfs, -26.0f, -14.0f, -20.0f),
      clamp_finite(max_correction_db, 0.0f, 12.0f, 12.0f),
      clamp_finite(slew_db_per_s, 2.0f, 12.0f, 6.0f),
      clamp_finite(limiter_ceiling_dbfs, -6.0f, -0.5f, -1.0f),
      clamp_finite(speak_threshold_dbfs, -50.0f, -20.0f, -34.0f),
      clamp_finite(speak_hold_ms, 100.0f, 1000.0f, 350.0f),
  };
}

JitterMode JitterMode::clamped() const {
  // A depth of 0 becomes 1 and a depth of 50 becomes 20.
  if (const auto* f = std::get_if<Fixed>(&value)) return fixed(std::clamp<std::size_t>(f->depth, 1, 20));
  return *this;
}

// Light stands for a ratio of 3 and Strong for a ratio of 6.
float compressor_amount(Compressor c) {
  switch (c) {
    case Compressor::Light:
      return 1.0f - 1.0f / 3.0f;
    case Compressor::Strong:
      return 1.0f - 1.0f / 6.0f;
    case Compressor::Off:
      // Off shares the last return with values cast from outside the enum. Without a default
      // label, compilers can warn when a new enumerator has no case.
      break;
  }
  return 0.0f;
}

// Each row is coefficient, makeup, threshold_offset_db. The coefficient has the same 1 - 1/ratio
// form as compressor_amount.
LevelingPreset leveling_preset(Leveling l) {
  switch (l) {
    case Leveling::Gentle:
      return {1.0f - 1.0f / 3.0f, 1.0f, 8.0f};
    case Leveling::Firm:
      return {1.0f - 1.0f / 6.0f, 1.1885022f, 4.0f};
    case Leveling::Off:
      break;
  }
  return {0.0f, 1.0f, 0.0f};
}

std::uint32_t AudioSource::EchoBack::effective_delay_ms() const {
  return std::max<std::uint32_t>(delay_ms, 10);
}

float AudioSource::EchoBack::effective_attenuation_db() const {
  // Both -12 and 12 give 12; NaN or an infinity gives 0.
  return std::isfinite(attenuation_db) ? std::fabs(attenuation_db) : 0.0f;
}

namespace {

// Floats as a debugger shows them: always with a fraction part.
std::string f32(float v) {
  // Whole numbers need the fixed format because {} alone would print -20 without a fraction. An
  // infinity equals its own trunc, hence the finite test. A value such as 0.6 falls through to {},
  // the shortest text that reads back as the same float.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16f) return fmt::format("{:.1f}", v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

std::string b(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string debug_text(const Tuning& t) {
  return fmt::format(
      "Tuning {{ target_dbfs: {}, max_correction_db: {}, slew_db_per_s: {}, limiter_ceiling_dbfs: {}, "
      "speak_threshold_dbfs: {}, speak_hold_ms: {} }}",
      f32(t.target_dbfs), f32(t.max_correction_db), f32(t.slew_db_per_s), f32(t.limiter_ceiling_dbfs),
      f32(t.speak_threshold_dbfs), f32(t.speak_hold_ms));
}

std::string debug_text(const Gate& g) {
  if (const auto* v = std::get_if<Gate::Vad>(&g.value))
    return fmt::format("Vad {{ threshold: {}, hangover_frames: {} }}", f32(v->threshold), v->hangover_frames);
  return "Open";
}

std::string debug_text(const JitterMode& j) {
  if (const auto* f = std::get_if<JitterMode::Fixed>(&j.value)) return fmt::format("Fixed({})", f->depth);
  return "Auto";
}

std::string debug_text(Compressor c) {
  switch (c) {
    case Compressor::Light:
      return "Light";
    case Compressor::Strong:
      return "Strong";
    case Compressor::Off:
      break;
  }
  return "Off";
}

std::string debug_text(Leveling l) {
  switch (l) {
    case Leveling::Gentle:
      return "Gentle";
    case Leveling::Firm:
      return "Firm";
    case Leveling::Off:
      break;
  }
  return "Off";
}

std::string debug_text(const AudioSource& s) {
  // There is no catch-all overload, so a new alternative in AudioSource::value fails to compile
  // until it gets its text here.
  struct Visitor {
    std::string operator()(const AudioSource::Microphone&) const { return "Microphone"; }
    std::string operator()(const AudioSource::Tone& t) const {
      return fmt::format("Tone({})", f32(t.frequency_hz));
    }
    std::string operator()(const AudioSource::Talk& t) const {
      return fmt::format("Talk({})", f32(t.frequency_hz));
    }
    std::string operator()(const AudioSource::Voice& t) const {
      return fmt::format("Voice({})", f32(t.frequency_hz));
    }
    std::string operator()(const AudioSource::EchoBack& e) const {
      // Prints the stored fields, not the effective ones: a delay_ms of 0 shows as 0 although
      // effective_delay_ms() gives 10.
      return fmt::format("EchoBack {{ delay_ms: {}, attenuation_db: {}, silent: {} }}", e.delay_ms,
                         f32(e.attenuation_db), b(e.silent));
    }
    std::string operator()(const AudioSource::Recorded&) const { return "Recorded"; }
    std::string operator()(const AudioSource::Silence&) const { return "Silence"; }
  };
  return std::visit(Visitor{}, s.value);
}

std::string debug_text(SoundCue c) {
  // Indexed by the enum's value, so the order must follow SoundCue exactly.
  static constexpr const char* kNames[kSoundCueCount] = {
      "Joined",       "Left",        "FriendJoined", "FriendLeft", "Muted",  "Unmuted",
      "Deafened",     "Undeafened",  "FriendLive",   "PttOn",      "PttOff", "Message",
      "Disconnected", "Reconnected", "LinkUp",       "LinkLost"};
  const auto i = static_cast<std::size_t>(c);
  // A value cast from outside the enum prints as its number, for example SoundCue(20), instead of
  // reading past the table.
  return i < kSoundCueCount ? kNames[i] : fmt::format("SoundCue({})", i);
}

std::string debug_text(const PipelineConfig& c) {
  return fmt::format(
      "PipelineConfig {{ denoise: {}, gate: {}, bitrate: {}, jitter: {}, normalize: {}, tuning: {}, agc: {}, "
      "compressor: {}, leveling: {}, echo_guard: {}, echo_cancel: {}, force_echo_leak: {} }}",
      b(c.denoise), debug_text(c.gate), c.bitrate, debug_text(c.jitter), b(c.normalize), debug_text(c.tuning),
      b(c.agc), debug_text(c.compressor), debug_text(c.leveling), b(c.echo_guard), b(c.echo_cancel),
      b(c.force_echo_leak));
}

}  // namespace zelko::audio

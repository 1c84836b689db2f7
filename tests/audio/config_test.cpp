/*
 * Checks the configuration records without any audio running: how out-of-range values are
 * corrected, which numbers the presets stand for, and how records print. Correction returns a new
 * value and leaves the original as it was, so tests build a bad record and compare its corrected
 * copy with an expected one.
 */
#include "audio/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelko::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Tuning, NonFiniteFieldsTakeDefaultsAndOthersClamp) {
  const Tuning nan{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  // Spells out the default of all six fields, so a changed default shows up here.
  EXPECT_EQ(nan.clamped(), (Tuning{-20, 12, 6, -1, -34, 350}));
  // Five fields leave their range and stop at the nearest bound: -40 becomes -26, 1 becomes 2, 0
  // becomes -0.5, -10 becomes -20 and 50 becomes 100. The correction of 20 stops at 12, which is
  // also its default.
  const Tuning wild{-40, 20, 1, 0, -10, 50};
  EXPECT_EQ(wild.clamped(), (Tuning{-26, 12, 2, -0.5f, -20, 100}));
  const Tuning inf{kInf, -kInf, kInf, -kInf, kInf, kInf};
  // An infinity is replaced by the default and not by the bound on its side, so it is treated like
  // NaN.
  EXPECT_EQ(inf.clamped(), Tuning{});
  EXPECT_EQ(Tuning{}.clamped(), Tuning{});
}

TEST(JitterModeRecord, FixedDepthClampsToOneToTwenty) {
  EXPECT_EQ(JitterMode::fixed(0).clamped(), JitterMode::fixed(1));
  EXPECT_EQ(JitterMode::fixed(99).clamped(), JitterMode::fixed(20));
  EXPECT_EQ(JitterMode::fixed(7).clamped(), JitterMode::fixed(7));
  EXPECT_EQ(JitterMode::automatic().clamped(), JitterMode::automatic());
}

TEST(AudioSourceRecord, EchoBackDelayAndAttenuation) {
  const AudioSource::EchoBack zero{0, -6, false};
  // A delay of zero is raised to 10 ms, while 250 passes unchanged.
  EXPECT_EQ(zero.effective_delay_ms(), 10u);
  // The sign of the attenuation is ignored: -6 and 6 give the same result.
  EXPECT_EQ(zero.effective_attenuation_db(), AudioSource::EchoBack({0, 6, false}).effective_attenuation_db());
  EXPECT_EQ(AudioSource::EchoBack({250, 12, true}).effective_delay_ms(), 250u);
  EXPECT_EQ(AudioSource{AudioSource::Recorded{}}.tag(), 5);
  EXPECT_EQ(AudioSource{AudioSource::Silence{}}.tag(), 6);
}

// The preset tables as worked out by hand: 1 - 1/ratio for ratios 3 and 6, +1.5 dB of makeup.
TEST(Presets, CompressorAndLevelingTables) {
  EXPECT_FLOAT_EQ(compressor_amount(Compressor::Off), 0.0f);
  EXPECT_FLOAT_EQ(compressor_amount(Compressor::Light), 0.6666667f);
  EXPECT_FLOAT_EQ(compressor_amount(Compressor::Strong), 0.8333333f);
  struct Row {
    Leveling preset;
    float coefficient, makeup, threshold_offset_db;
  };
  // Firm's makeup is 1.5 dB as a linear factor: 10^(1.5 / 20) = 1.1885. Its coefficient is 1 -
  // 1/6, and Gentle's is 1 - 1/3.
  const Row rows[] = {
      {Leveling::Off, 0.0f, 1.0f, 0.0f},
      {Leveling::Gentle, 0.6666667f, 1.0f, 8.0f},
      {Leveling::Firm, 0.8333333f, 1.1885022f, 4.0f},
  };
  for (const auto& r : rows) {
    const auto p = leveling_preset(r.preset);
    EXPECT_FLOAT_EQ(p.coefficient, r.coefficient) << static_cast<int>(r.preset);
    EXPECT_FLOAT_EQ(p.makeup, r.makeup) << static_cast<int>(r.preset);
    EXPECT_FLOAT_EQ(p.threshold_offset_db, r.threshold_offset_db) << static_cast<int>(r.preset);
  }
}

TEST(DebugText, RecordsAndUnionsPrintTheirNames) {
  PipelineConfig c;
  c.gate = Gate::vad(0.6f, 30);
  c.jitter = JitterMode::fixed(4);
  // The text is compared whole, so adding, renaming or reordering a field breaks this test. Floats
  // keep a decimal even when whole (440 prints as 440.0) and use short digits (0.6), while
  // integers print bare.
  EXPECT_EQ(
      debug_text(c),
      "PipelineConfig { denoise: true, gate: Vad { threshold: 0.6, hangover_frames: 30 }, bitrate: 64000, "
      "jitter: Fixed(4), normalize: true, tuning: Tuning { target_dbfs: -20.0, max_correction_db: 12.0, "
      "slew_db_per_s: 6.0, limiter_ceiling_dbfs: -1.0, speak_threshold_dbfs: -34.0, speak_hold_ms: 350.0 }, "
      "agc: true, compressor: Light, leveling: Off, echo_guard: true, echo_cancel: true, "
      "force_echo_leak: false }");
  EXPECT_EQ(debug_text(AudioSource{AudioSource::Tone{440}}), "Tone(440.0)");
  EXPECT_EQ(debug_text(AudioSource{AudioSource::EchoBack{120, -12.5f, true}}),
            "EchoBack { delay_ms: 120, attenuation_db: -12.5, silent: true }");
  EXPECT_EQ(debug_text(SoundCue::LinkLost), "LinkLost");
  EXPECT_EQ(debug_text(SoundCue::Joined), "Joined");
  EXPECT_EQ(debug_text(JitterMode::automatic()), "Auto");
  EXPECT_EQ(debug_text(Gate::open()), "Open");
}

}  // namespace
}  // namespace zelko::audio

#include "audio/noise_suppressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "synthetic_room.hpp"

namespace zelko::audio {
namespace {

using testing::kFrame;

struct Verdicts {
  double mean_p = 0;
  double share_voice = 0;  // p >= 0.5, the chain's voice flag
  double share_gate = 0;   // p >= 0.6, the voice gate's default threshold
};

// Runs a signal through a fresh suppressor (scaled to 16-bit range) and judges
// the frames from `from_frame` on for which `counts` holds.
template <class Pred>
Verdicts judge(const std::vector<float>& x, std::size_t from_frame, Pred counts,
               std::vector<float>* out = nullptr) {
  denoise::NoiseSuppressor ns;
  Verdicts v;
  int n = 0;
  std::vector<float> in(kFrame), res(kFrame);
  for (std::size_t f = 0; f < x.size() / kFrame; ++f) {
    for (int i = 0; i < kFrame; ++i) in[i] = x[f * kFrame + i] * 32768.0f;
    const float p = ns.process(in, res);
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    if (out) out->insert(out->end(), res.begin(), res.end());
    if (f < from_frame || !counts(f)) continue;
    ++n;
    v.mean_p += p;
    v.share_voice += p >= 0.5f;
    v.share_gate += p >= 0.6f;
  }
  if (n > 0) v.mean_p /= n, v.share_voice /= n, v.share_gate /= n;
  return v;
}

struct Scene {
  double speech_db;  // level of the voiced parts; below -100: no talker
  double noise_db;
};

// The chain's thresholds: 0.5 marks voice, 0.6 opens the default voice gate.
TEST(NoiseSuppressor, VoiceProbabilitySeparatesSpeechFromNoise) {
  const double seconds = 6.0;
  for (const Scene sc :
       {Scene{-25, -50}, Scene{-40, -50}, Scene{-20, -35}, Scene{-200, -50}, Scene{-200, -30}}) {
    SCOPED_TRACE(::testing::Message() << "speech " << sc.speech_db << " dB, noise " << sc.noise_db << " dB");
    const auto noise = testing::white_noise(seconds, 1, sc.noise_db);
    const bool talker = sc.speech_db > -100;
    auto speech =
        talker ? testing::speech_like(seconds, 2, 150.0, sc.speech_db) : std::vector<float>(noise.size());
    // Talk only from 2 s on, and judge noise from 1 s on: the first 0.8 s of
    // noise is still being learned.
    for (std::size_t i = 0; i < testing::samples_of(2.0); ++i) speech[i] = 0.0f;
    const auto mixed = testing::mix(speech, noise);
    auto voiced = [&](std::size_t f) {
      return testing::rms_db(std::span(speech).subspan(f * kFrame, kFrame)) > sc.speech_db - 10.0;
    };
    const Verdicts v =
        talker ? judge(mixed, 200, voiced) : judge(noise, 100, [](std::size_t) { return true; });
    std::printf(
        "voice probability, %s at %.0f dBFS over noise at %.0f dBFS: mean %.2f, %.0f%% >= 0.5, %.0f%% >= "
        "0.6\n",
        talker ? "speech frames" : "noise only", talker ? sc.speech_db : sc.noise_db, sc.noise_db, v.mean_p,
        100 * v.share_voice, 100 * v.share_gate);
    if (talker) {
      EXPECT_GE(v.share_voice, 0.9);
      EXPECT_GE(v.share_gate, 0.85);
    } else {
      EXPECT_LE(v.share_voice, 0.05);
      EXPECT_LE(v.share_gate, 0.03);
    }
  }
}

TEST(NoiseSuppressor, LowersSteadyNoise) {
  const auto noise = testing::white_noise(3.0, 3, -45.0);
  std::vector<float> out;
  judge(
      noise, 0, [](std::size_t) { return true; }, &out);
  const std::size_t from = testing::samples_of(1.0);
  const double in_db = testing::rms_db(std::span(noise).subspan(from)) + 20 * std::log10(32768.0);
  const double out_db = testing::rms_db(std::span(out).subspan(from));
  std::printf("steady noise lowered by %.1f dB\n", in_db - out_db);
  EXPECT_GE(in_db - out_db, 6.0);
}

TEST(NoiseSuppressor, OutOfRangeAndNonFiniteSamplesAreSafe) {
  denoise::NoiseSuppressor ns;
  std::vector<float> in(kFrame, 1e9f), out(kFrame);
  in[0] = std::nanf("");
  in[1] = -INFINITY;
  const float p = ns.process(in, out);
  EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
  for (float v : out) EXPECT_TRUE(std::isfinite(v) && std::abs(v) <= 32768.0f);
  std::vector<float> shortframe(100, 1.0f), shortout(100);
  EXPECT_EQ(ns.process(shortframe, shortout), 0.0f);
}

}  // namespace
}  // namespace zelko::audio

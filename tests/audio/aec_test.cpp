#include "audio/aec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/echo_detector.hpp"
#include "audio/residual.hpp"
#include "audio/simd.hpp"
#include "synthetic_room.hpp"

namespace zelko::audio {
namespace {

using testing::kFrame;
using testing::Room;
using testing::samples_of;

double frame_db(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  s /= static_cast<double>(x.size());
  return s > 0 ? std::max(-90.0, 10.0 * std::log10(s)) : -90.0;
}

// The echo stages as the capture chain strings them: canceller, then the
// residual suppressor fed by the canceller's flags and the detector's state.
struct EchoStages {
  explicit EchoStages(simd::Isa isa = simd::best()) : aec(isa), res(isa) {}

  aec::EchoCanceller aec;
  residual::ResidualSuppressor res;
  echo::EchoDetector detector{false};
  bool residual_on = true;
  bool residual_active = false;
  std::vector<float> pre = std::vector<float>(kFrame);

  void frame(std::span<const float> far, std::span<float> work) {
    detector.push_far(static_cast<float>(frame_db(far)));
    aec.push_reference(far);
    std::copy(work.begin(), work.end(), pre.begin());
    aec.process(work);
    if (residual_on) {
      if (aec.foreground_valid() != residual_active) {
        res.reset();
        residual_active = aec.foreground_valid();
      }
      if (residual_active) {
        for (int i = 0; i < kFrame; ++i) pre[i] -= work[i];
        res.process(work, pre, detector.echo_only(), aec.far_end_active());
      }
    }
    detector.process(static_cast<float>(frame_db(work)));
  }
};

struct Outcome {
  std::vector<float> out;
  std::vector<float> linear;  // canceller output alone
  int adopted_frame = -1;
};

Outcome run(EchoStages& s, std::span<const float> far, std::span<const float> mic) {
  Outcome r;
  r.out.resize(mic.size());
  const std::size_t frames = mic.size() / kFrame;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<float> work(mic.begin() + f * kFrame, mic.begin() + (f + 1) * kFrame);
    s.frame(far.subspan(f * kFrame, kFrame), work);
    std::copy(work.begin(), work.end(), r.out.begin() + f * kFrame);
    if (r.adopted_frame < 0 && s.aec.foreground_valid()) r.adopted_frame = static_cast<int>(f);
  }
  return r;
}

double energy(std::span<const float> x, double from_s, double to_s) {
  double e = 0;
  for (std::size_t i = samples_of(from_s); i < samples_of(to_s) && i < x.size(); ++i)
    e += double(x[i]) * x[i];
  return e;
}

double removed_db(std::span<const float> in, std::span<const float> out, double from_s, double to_s) {
  return 10.0 * std::log10(energy(in, from_s, to_s) / std::max(energy(out, from_s, to_s), 1e-30));
}

std::vector<float> far_signal(bool speech, double seconds, std::uint32_t seed) {
  if (!speech) return testing::white_noise(seconds, seed, -20.0);
  auto x = testing::speech_like(seconds, seed, 120.0, -18.0);
  testing::gate_bursts(x, 300, 200);
  return x;
}

TEST(EchoCanceller, SilentSpeakersPassTheMicrophoneUnchanged) {
  aec::EchoCanceller c;
  const auto mic = testing::white_noise(1.0, 7, -30.0);
  const std::vector<float> silence(kFrame, 0.0f);
  for (std::size_t f = 0; f < mic.size() / kFrame; ++f) {
    std::vector<float> work(mic.begin() + f * kFrame, mic.begin() + (f + 1) * kFrame);
    c.push_reference(silence);
    c.process(work);
    ASSERT_TRUE(std::equal(work.begin(), work.end(), mic.begin() + f * kFrame));
    ASSERT_FALSE(c.far_end_active());
    ASSERT_FALSE(c.foreground_valid());
  }
}

TEST(EchoCanceller, LagIsCappedAndResetPassesFramesUnchanged) {
  aec::EchoCanceller c;
  c.set_lag(55);
  EXPECT_EQ(c.lag(), 40);
  c.set_lag(-3);
  EXPECT_EQ(c.lag(), 0);

  // Delayed copy of the far end: the canceller adopts and reports an enhancement.
  const auto far = testing::white_noise(3.0, 3, -20.0);
  const auto mic = Room::make(100, 0, -6, 1).apply(far);
  for (std::size_t f = 0; f < far.size() / kFrame; ++f) {
    std::vector<float> work(mic.begin() + f * kFrame, mic.begin() + (f + 1) * kFrame);
    c.push_reference(std::span(far).subspan(f * kFrame, kFrame));
    c.process(work);
  }
  ASSERT_TRUE(c.foreground_valid());
  EXPECT_GT(c.erle_db(), 10.0f);
  std::printf("delayed copy (100 ms): reported enhancement %.1f dB\n", c.erle_db());

  c.reset();
  EXPECT_FALSE(c.foreground_valid());
  EXPECT_EQ(c.erle_db(), 0.0f);
  for (std::size_t f = 0; f < 5; ++f) {
    std::vector<float> work(mic.begin() + f * kFrame, mic.begin() + (f + 1) * kFrame);
    const auto before = work;
    c.push_reference(std::span(far).subspan(f * kFrame, kFrame));
    c.process(work);
    EXPECT_EQ(work, before);
  }
}

TEST(EchoCanceller, NonFiniteMicrophoneResetsAndPassesThrough) {
  aec::EchoCanceller c;
  const auto far = testing::white_noise(2.0, 5, -20.0);
  const auto mic = Room::make(50, 20, -10, 2).apply(far);
  for (std::size_t f = 0; f < far.size() / kFrame; ++f) {
    std::vector<float> work(mic.begin() + f * kFrame, mic.begin() + (f + 1) * kFrame);
    c.push_reference(std::span(far).subspan(f * kFrame, kFrame));
    c.process(work);
  }
  ASSERT_TRUE(c.foreground_valid());
  std::vector<float> bad(kFrame, 0.1f);
  bad[17] = std::numeric_limits<float>::infinity();
  const auto before = bad;
  c.push_reference(std::span(far).subspan(0, kFrame));
  c.process(bad);
  EXPECT_FALSE(c.foreground_valid());
  EXPECT_TRUE(std::equal(bad.begin(), bad.end(), before.begin(),
                         [](float a, float b) { return a == b || (std::isinf(a) && std::isinf(b)); }));
}

struct RoomCase {
  double delay_ms;
  bool speech;
};

class EchoRooms : public ::testing::TestWithParam<RoomCase> {};

// Echo removed two seconds after the far end starts, by the canceller alone and
// with the residual suppressor; speech-like far ends come in 300 ms bursts.
TEST_P(EchoRooms, RemovesEchoWithinTwoSeconds) {
  const auto [delay, speech] = GetParam();
  const auto far = far_signal(speech, 5.0, 11);
  const Room room = Room::make(delay, 60, -10, 21);
  const auto echo = room.apply(far);
  const auto near_noise = testing::white_noise(5.0, 31, -75.0);
  const auto mic = testing::mix(echo, near_noise);

  EchoStages lin;
  lin.residual_on = false;
  const Outcome a = run(lin, far, mic);
  EchoStages full;
  const Outcome b = run(full, far, mic);

  const double linear_db = removed_db(mic, a.out, 2.0, 5.0);
  const double total_db = removed_db(mic, b.out, 2.0, 5.0);
  std::printf(
      "room %3.0f ms bulk delay, %-6s far end: foreground after %4d ms, echo removed %5.1f dB "
      "(canceller %5.1f dB)\n",
      delay, speech ? "speech" : "noise", a.adopted_frame * 10, total_db, linear_db);
  EXPECT_GE(total_db, 20.0);
  // Short bursts must not keep the foreground from ever taking over.
  EXPECT_GE(a.adopted_frame, 0);
  EXPECT_LE(a.adopted_frame, 200);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoRooms,
                         ::testing::Values(RoomCase{50, false}, RoomCase{100, false}, RoomCase{200, false},
                                           RoomCase{50, true}, RoomCase{100, true}, RoomCase{200, true}));

// Far-end talk throughout; the near end talks from 4 s to 6 s. The background
// filter is thrown off by the near talker, so the echo comes back for a while
// after the double talk; the figures say how long.
TEST(EchoStagesTest, DoubleTalkKeepsNearSpeech) {
  const double total = 12.0;
  const auto far = far_signal(true, total, 41);
  const auto echo = Room::make(120, 60, -10, 42).apply(far);
  auto near = testing::speech_like(total, 43, 210.0, -26.0);
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (i < samples_of(4.0) || i >= samples_of(6.0)) near[i] = 0.0f;
  }
  const auto noise = testing::white_noise(total, 44, -75.0);
  const auto mic = testing::mix(testing::mix(echo, near), noise);

  EchoStages s;
  const Outcome r = run(s, far, mic);
  // The suppressor delays by one frame; compare against the near talker moved alike.
  std::vector<float> near_late(near.size(), 0.0f);
  std::copy(near.begin(), near.end() - kFrame, near_late.begin() + kFrame);
  double cross = 0, self = 0;
  for (std::size_t i = samples_of(4.0); i < samples_of(6.0); ++i) {
    cross += double(r.out[i]) * near_late[i];
    self += double(near_late[i]) * near_late[i];
  }
  const double kept = cross / self;  // share of the near talker in the output
  const double drop_db = -20.0 * std::log10(std::max(kept, 1e-6));
  const double level_drop_db = 10.0 * std::log10(energy(near_late, 4.0, 6.0) / energy(r.out, 4.0, 6.0));
  const double before_db = removed_db(mic, r.out, 2.0, 4.0);
  const double soon_db = removed_db(mic, r.out, 6.0, 8.0);
  const double after_db = removed_db(mic, r.out, 9.0, 12.0);
  std::printf(
      "double talk: near-end speech drop %.1f dB (output level vs near talker %.1f dB); echo removed "
      "%.1f dB before, %.1f dB in the 2 s after, %.1f dB from 3 s after\n",
      drop_db, level_drop_db, before_db, soon_db, after_db);
  EXPECT_LT(drop_db, 6.0);
  EXPECT_GE(before_db, 20.0);
  EXPECT_GE(after_db, 15.0);
}

// The room changes at 4 s (another delay and tail); two seconds later the echo is
// removed again.
TEST(EchoStagesTest, RecoversAfterEchoPathChange) {
  const double total = 8.0;
  const auto far = far_signal(false, total, 51);
  const auto e1 = Room::make(80, 60, -10, 52).apply(far);
  const auto e2 = Room::make(140, 60, -8, 53).apply(far);
  std::vector<float> mic(far.size());
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = i < samples_of(4.0) ? e1[i] : e2[i];
  mic = testing::mix(mic, testing::white_noise(total, 54, -75.0));

  EchoStages s;
  const Outcome r = run(s, far, mic);
  const double before = removed_db(mic, r.out, 2.0, 4.0);
  const double just_after = removed_db(mic, r.out, 4.0, 4.5);
  const double recovered = removed_db(mic, r.out, 6.0, 8.0);
  std::printf(
      "echo path change at 4 s: removed %.1f dB before, %.1f dB in the first 0.5 s after, %.1f dB from "
      "2 s after\n",
      before, just_after, recovered);
  EXPECT_GE(before, 20.0);
  EXPECT_GE(recovered, 20.0);
}

// The baseline and the AVX2 builds round differently (fused multiply-adds, the
// transforms' own order of operations); on a room with speech bursts, where the
// foreground is swapped often, their outputs must stay close all the same.
TEST(EchoStagesTest, BaselineAndWideBuildsAgree) {
  if (simd::best() == simd::Isa::Baseline) GTEST_SKIP() << "this CPU has no AVX2 with FMA";
  const double total = 3.0;
  const auto far = far_signal(true, total, 61);
  const auto mic =
      testing::mix(Room::make(120, 60, -10, 62).apply(far), testing::white_noise(total, 63, -75.0));

  EchoStages base(simd::Isa::Baseline);
  EchoStages wide(simd::Isa::Avx2);
  const Outcome a = run(base, far, mic);
  const Outcome b = run(wide, far, mic);
  std::vector<float> diff(mic.size());
  for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = a.out[i] - b.out[i];
  const double removed_a = removed_db(mic, a.out, 2.0, total);
  const double removed_b = removed_db(mic, b.out, 2.0, total);
  // How far below the microphone the two outputs differ: rounding alone keeps
  // them some 130 dB apart; a step 0.1 % off in one build brings them to 80 dB.
  const double apart_db = removed_db(mic, diff, 0.0, total);
  std::printf(
      "baseline and AVX2 builds: echo removed %.2f and %.2f dB, outputs differ %.1f dB under the mic\n",
      removed_a, removed_b, apart_db);
  EXPECT_EQ(a.adopted_frame, b.adopted_frame);
  EXPECT_NEAR(removed_a, removed_b, 0.5);
  EXPECT_GE(apart_db, 100.0);
}

}  // namespace
}  // namespace zelko::audio

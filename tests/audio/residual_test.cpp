/*
 * Runs the residual echo suppressor over synthetic noise, one 480-sample frame at a time, with
 * process rewriting the frame in place. One test expects plain delay while the far end is quiet;
 * the other lets the suppressor learn the noise, adds an echo residual and measures the drop.
 * Repeating that run after a reset and on a fresh instance shows which state a reset clears.
 */
#include "audio/residual.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "synthetic_room.hpp"

namespace zelko::audio {
namespace {

using testing::kFrame;

// A view into x, not a copy: x must outlive it, and f must be below x.size() / kFrame.
std::span<const float> frame_of(const std::vector<float>& x, std::size_t f) {
  return std::span(x).subspan(f * kFrame, kFrame);
}

TEST(ResidualSuppressor, QuietFarEndPassesTheSignalOneFrameLate) {
  residual::ResidualSuppressor rs;
  const auto x = testing::white_noise(0.5, 1, -30.0);
  const std::vector<float> echo(kFrame, 0.01f);
  std::vector<float> out;
  for (std::size_t f = 0; f < x.size() / kFrame; ++f) {
    std::vector<float> w(frame_of(x, f).begin(), frame_of(x, f).end());
    // The echo estimate is not zero here, yet with both flags false it must not change the signal.
    rs.process(w, echo, false, false);
    out.insert(out.end(), w.begin(), w.end());
  }
  for (std::size_t i = kFrame; i < out.size(); ++i) ASSERT_NEAR(out[i], x[i - kFrame], 1e-5f) << i;
}

// Learns the noise with the far end quiet, then suppresses an echo residual that
// the estimate explains; comfort noise keeps the floor.
std::vector<float> scenario(residual::ResidualSuppressor& rs, double* suppressed_db = nullptr) {
  const auto noise = testing::white_noise(2.0, 2, -60.0);
  const auto echo = testing::white_noise(2.0, 3, -25.0);
  std::vector<float> out;
  double in_e = 0, out_e = 0;
  for (std::size_t f = 0; f < noise.size() / kFrame; ++f) {
    // Two seconds are 200 frames: 0 to 99 hold noise alone, 100 to 149 let the suppressor settle
    // on the echo, and 150 to 199 are the 50 frames averaged below.
    const bool far = f >= 100;
    std::vector<float> w(frame_of(noise, f).begin(), frame_of(noise, f).end());
    std::vector<float> est(kFrame, 0.0f);
    if (far) {
      for (int i = 0; i < kFrame; ++i) {
        est[i] = echo[f * kFrame + i];
        w[i] += 0.1f * est[i];  // residual 20 dB under the estimate
      }
    }
    if (f >= 150) in_e += testing::rms_db(w);
    rs.process(w, est, true, far);
    if (f >= 150) out_e += testing::rms_db(w);
    out.insert(out.end(), w.begin(), w.end());
  }
  if (suppressed_db) *suppressed_db = (in_e - out_e) / 50.0;
  return out;
}

TEST(ResidualSuppressor, SuppressesExplainedResidualAndKeepsNoiseRunning) {
  residual::ResidualSuppressor a, b;
  double suppressed = 0;
  const auto first = scenario(a, &suppressed);
  std::printf("residual suppressor: echo residual lowered by %.1f dB (floor -20 dB)\n", suppressed);
  // The residual lies near -45 dB and the noise at -60 dB, so an output held at the noise level
  // shows a drop of about 15 dB, less than the 20 dB floor would allow.
  EXPECT_GE(suppressed, 12.0);
  EXPECT_GT(a.leak(), 0.0f);

  a.reset();
  EXPECT_EQ(a.leak(), 0.0f);
  const auto again = scenario(a);
  const auto fresh = scenario(b);
  EXPECT_EQ(fresh, first);  // same start, same noise
  EXPECT_NE(again, first);  // reset keeps the generator going
}

}  // namespace
}  // namespace zelko::audio

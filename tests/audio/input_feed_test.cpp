/*
 * Checks the synthetic microphone inputs built from an AudioSource. synthetic_feed turns a source
 * into a description and a variant holding the generator, whose fill writes one frame per call and
 * keeps its position between calls. EchoBack also needs played after each fill, as that is how it
 * gets the sound it later returns.
 */
#include "audio/input_feed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelko::audio::feed {
namespace {

TEST(SyntheticFeed, DescriptionsUseShortestNumbers) {
  struct Case {
    AudioSource source;
    std::string text;
  };
  const Case cases[] = {
      {{AudioSource::Tone{440.0f}}, "tone 440 Hz"},
      {{AudioSource::Talk{180.5f}}, "speech-like tone 180.5 Hz"},
      {{AudioSource::Voice{120.0f}}, "speech-like voice 120 Hz"},
      {{AudioSource::EchoBack{4, -12.0f, false}}, "echo of our output, 4 ms, -12 dB"},
      {{AudioSource::Recorded{}}, "recorded talker"},
      {{AudioSource::Silence{}}, "none (speakers only)"},
  };
  for (const auto& c : cases) EXPECT_EQ(synthetic_feed(c.source, nullptr).description, c.text);
}

// Null and empty sample vectors both end as Silence. The 1000 samples are no multiple of the
// 480-sample frame, so five frames (2400 samples) wrap inside the third and the fifth.
TEST(SyntheticFeed, RecordedWithoutSamplesIsSilenceAndLoopsOverFrameBoundaries) {
  EXPECT_TRUE(std::holds_alternative<Silence>(synthetic_feed({AudioSource::Recorded{}}, nullptr).feed));
  auto empty = std::make_shared<const std::vector<float>>();
  EXPECT_TRUE(std::holds_alternative<Silence>(synthetic_feed({AudioSource::Recorded{}}, empty).feed));
  std::vector<float> s(1000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  auto f = synthetic_feed({AudioSource::Recorded{}}, std::make_shared<const std::vector<float>>(s));
  auto& rec = std::get<Recorded>(f.feed);
  std::vector<float> frame(kFrame);
  std::vector<float> all;
  for (int i = 0; i < 5; ++i) {
    rec.fill(frame);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i % 1000));
}

TEST(EchoBack, ReturnsWhatWasPlayedExactlyOneDelayLaterAttenuated) {
  EchoBack short_delay(4, -12.0f, false);
  // 4 ms is only 192 samples at 48 kHz, but the delay line never gets shorter than one frame; 250
  // ms gives the full 12000.
  EXPECT_EQ(short_delay.delay.size(), 480u);
  EchoBack e(250, -6.0f, true);
  ASSERT_EQ(e.delay.size(), 12000u);
  std::vector<float> frame(kFrame);
  std::vector<float> heard;
  for (int f = 0; f < 30; ++f) {
    // fill comes before played, so frame 0 is stored after its own fill and comes back in fill 25:
    // samples 12000 to 12479, at about 0.501.
    e.fill(frame);
    heard.insert(heard.end(), frame.begin(), frame.end());
    std::vector<float> played(kFrame, f == 0 ? 1.0f : 0.0f);
    e.played(played);
    EXPECT_EQ(played[0], 0.0f);  // silent: the speakers get zeros
  }
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const float want = (i >= 12000 && i < 12480) ? std::pow(10.0f, -6.0f / 20.0f) : 0.0f;
    ASSERT_FLOAT_EQ(heard[i], want) << i;
  }
}

TEST(NonFiniteSettings, ToneAndEchoBackTurnThemIntoZero) {
  Tone t(std::numeric_limits<float>::quiet_NaN());
  // Starts at ones, so the zeros below must have been written by fill.
  std::vector<float> frame(kFrame, 1.0f);
  t.fill(frame);
  for (float v : frame) ASSERT_EQ(v, 0.0f);
  EchoBack e(10, std::numeric_limits<float>::infinity(), false);
  EXPECT_EQ(e.gain, 1.0f);
}

TEST(Talker, PausesAreExactZerosAndThePlainTalkerStaysWithinItsPeak) {
  Talker plain(220.0f, false);
  Talker voiced(220.0f, true);
  std::vector<float> frame(kFrame);
  // Kept across frames, because the shortest accepted pause, 9600 samples, spans 20 of them.
  std::size_t zero_run = 0;
  std::size_t longest_zero_run = 0;
  bool sound = false;
  for (int f = 0; f < 3000; ++f) {  // 30 s
    plain.fill(frame);
    for (float v : frame) {
      ASSERT_LE(std::fabs(v), std::pow(10.0f, -13.0f / 20.0f) + 1e-6f);
      if (v == 0.0f) {
        longest_zero_run = std::max(longest_zero_run, ++zero_run);
      } else {
        zero_run = 0;
        sound = true;
      }
    }
    voiced.fill(frame);
    for (float v : frame) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_TRUE(sound);
  EXPECT_GE(longest_zero_run, 9600u);   // a pause of at least 0.2 s
  EXPECT_LE(longest_zero_run, 57600u);  // and at most 1.2 s
}

}  // namespace
}  // namespace zelko::audio::feed

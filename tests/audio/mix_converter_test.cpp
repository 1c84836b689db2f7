/*
 * Checks that MixConverter gives the same 48 kHz samples as mix_file however its input is cut up,
 * and which rates it accepts. A converter is created for a rate and a gain, fed in order through
 * push, and used up by finish, which returns the result or an error.
 */
#include "audio/mix_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zelko::audio::harness {
namespace {

// 50 Hz stays below half of even the lowest rate used, 188 Hz.
std::vector<float> tone(std::size_t n, std::uint32_t rate) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = 0.5f * std::sin(2.0f * 3.14159265f * 50.0f * static_cast<float>(i) / static_cast<float>(rate));
  return s;
}

// The file is converted as it is read: the blocks it comes in change nothing.
TEST(MixConverter, BlocksOfAnySizeGiveWhatTheWholeFileGives) {
  for (const std::uint32_t rate : {188u, 8000u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    // The extra 7 samples leave a partial last block for most sizes. At 188 Hz this gives 289
    // samples, and 289 * 48000 / 188 rounds down to 73787.
    const auto samples = tone(rate * 3 / 2 + 7, rate);
    const auto whole = mix_file(samples, rate, -3.0f);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), samples.size() * 48000 / rate);
    for (const std::size_t block : {std::size_t{1}, std::size_t{333}, std::size_t{8192}}) {
      SCOPED_TRACE(block);
      auto c = MixConverter::create(rate, -3.0f);
      ASSERT_TRUE(c);
      for (std::size_t at = 0; at < samples.size(); at += block)
        ASSERT_TRUE(c->push(std::span(samples).subspan(at, std::min(block, samples.size() - at))));
      auto out = std::move(*c).finish();
      ASSERT_TRUE(out);
      // Exact equality: block edges may not change even the rounding.
      EXPECT_EQ(*out, *whole);
    }
  }
}

// The converter changes a rate by at most 256 times: 188 Hz is the lowest that reaches 48 kHz.
TEST(MixConverter, RatesItTakesAndRefuses) {
  // 188 * 256 is 48128, enough for 48000, while 187 * 256 is only 47872. At the top, 48000 * 256
  // is exactly 12288000.
  EXPECT_TRUE(MixConverter::create(188, 0.0f));
  EXPECT_TRUE(MixConverter::create(12288000, 0.0f));
  for (const std::uint32_t rate : {187u, 12288001u}) {
    auto refused = MixConverter::create(rate, 0.0f);
    ASSERT_FALSE(refused) << rate;
    // Only the start of the message is fixed; the reason after the colon may vary.
    EXPECT_EQ(refused.error().text().rfind("cannot convert " + std::to_string(rate) + " Hz: ", 0), 0u)
        << refused.error().text();
  }
  EXPECT_EQ(MixConverter::create(0, 0.0f).error().display(), "the file has no samples");
  // A valid rate without any push fails only at finish, while rate 0 fails in create with the same
  // message.
  auto nothing = MixConverter::create(8000, 0.0f);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(std::move(*nothing).finish().error().display(), "the file has no samples");
}

}  // namespace
}  // namespace zelko::audio::harness

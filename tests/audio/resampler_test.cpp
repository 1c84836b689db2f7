/*
 * Feeds sines through the sample rate converter and checks how many samples come out, whether the
 * tone survives, how far the ratio may move and which rates are refused. Input given to process is
 * held until a full chunk is there, then converted into an output queue that queued measures and
 * the pop calls drain. The last test exercises the sample queue by itself.
 */
#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelko::audio::resample {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The offset is the index of the first sample, so blocks made with offsets 0, 441, 882 join into
// one unbroken sine. Without it the phase would jump at block borders and spread energy away from
// the tone.
std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(0.5 * std::sin(2 * kPi * hz * (i + offset) / rate));
  return v;
}

TEST(Resampler, EqualRatesNeedNoneUnlessAdjustable) {
  // The result has two layers: the outer one carries an error, the inner one is empty when no
  // conversion is needed. That is why other tests call value() twice on create but once on
  // create_adjustable.
  auto none = Resampler::create(48000, 48000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto r = Resampler::create_adjustable(48000, 48000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunk(), 480u);
  EXPECT_EQ(r->ratio(), 1.0);
  std::size_t in = 0;
  for (int i = 0; i < 50; ++i) {
    const auto s = sine(440, 48000, 480, in);
    in += 480;
    ASSERT_TRUE(r->process(s));
  }
  // Output follows the input within the converter's filter delay.
  EXPECT_LE(r->queued(), in);
  // 50 blocks of 480 are 24000 samples in, so at least 23520 must be out by now.
  EXPECT_GE(r->queued(), in - 480);
}

TEST(Resampler, ChunksAreTenMillisecondsOfInputAtLeast32) {
  auto r = Resampler::create(44100, 48000).value().value();
  EXPECT_EQ(r.chunk(), 441u);
  // 440 samples are one short of the 441-sample chunk, so nothing is converted until the single
  // sample at offset 440 completes it.
  ASSERT_TRUE(r.process(sine(440, 44100, 440)));
  EXPECT_EQ(r.queued(), 0u);
  ASSERT_TRUE(r.process(sine(440, 44100, 1, 440)));
  EXPECT_GT(r.queued(), 0u);
  EXPECT_LE(r.queued(), 481u);
  // In the long run 441 in gives 480 out.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(r.process(sine(440, 44100, 441, 441 * i)));
  // 440 + 1 + 99 * 441 is 44100 samples, exactly one second of input, hence about 48000 out.
  EXPECT_NEAR(static_cast<double>(r.queued()), 48000.0, 300.0);
  // Ten milliseconds at 3000 Hz would be 30 samples, which the minimum raises to 32.
  EXPECT_EQ(Resampler::create(3000, 48000).value()->chunk(), 32u);
}

TEST(Resampler, ConvertsATonePreservingItsFrequency) {
  auto r = Resampler::create(16000, 48000).value().value();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.process(sine(1000, 16000, 160, 160 * i)));
  std::vector<float> out(r.queued());
  ASSERT_TRUE(r.pop_exact(out, out.size()));
  // Correlate against 1 kHz at 48 kHz in the steady part.
  double c = 0, s = 0, e = 0;
  // Starts 100 ms in, past the converter's start-up. Summing against both cosine and sine finds
  // the tone whatever phase the filter delay gives it.
  for (std::size_t i = 4800; i < out.size(); ++i) {
    c += out[i] * std::cos(2 * kPi * 1000 * i / 48000.0);
    s += out[i] * std::sin(2 * kPi * 1000 * i / 48000.0);
    e += out[i] * out[i];
  }
  // For a pure tone of amplitude A over N samples, c * c + s * s is (A * N / 2) squared, so this
  // comes to A * A * N / 2, the same as e. The quotient is therefore the share of energy at 1 kHz.
  const double tone = 2 * (c * c + s * s) / static_cast<double>(out.size() - 4800);
  EXPECT_GT(tone / e, 0.99);
}

TEST(Resampler, RatioMovesWithinOnePercentOnlyWhenAdjustable) {
  auto r = Resampler::create_adjustable(48000, 44100).value();
  // An out-of-range request returns false but still moves the ratio, to the nearest limit: 1.5
  // ends at 1.01 and 0.5 at 1 / 1.01.
  EXPECT_FALSE(r.set_ratio_relative(1.5));
  EXPECT_DOUBLE_EQ(r.ratio(), r.nominal_ratio() * 1.01);
  EXPECT_FALSE(r.set_ratio_relative(0.5));
  EXPECT_DOUBLE_EQ(r.ratio(), r.nominal_ratio() / 1.01);
  auto f = Resampler::create(48000, 44100).value().value();
  EXPECT_TRUE(f.set_ratio_relative(1.001));
  EXPECT_DOUBLE_EQ(f.ratio(), f.nominal_ratio());
  EXPECT_FALSE(f.set_ratio_relative(1.0));
  // A faster ratio gives more output.
  auto a = Resampler::create_adjustable(48000, 48000).value();
  a.set_ratio_relative(1.01);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(a.process(sine(440, 48000, 480, 480 * i)));
  EXPECT_NEAR(static_cast<double>(a.queued()), 48480.0, 100.0);
}

TEST(Resampler, PopsTakeExactlyOrUpTo) {
  auto r = Resampler::create_adjustable(48000, 48000).value();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.process(sine(440, 48000, 480, 480 * i)));
  const std::size_t q = r.queued();
  std::vector<float> dst(q + 10);
  // Asking for one sample more than is queued fails without taking any, whereas pop_up_to hands
  // over what there is.
  EXPECT_FALSE(r.pop_exact(dst, q + 1));
  EXPECT_EQ(r.queued(), q);
  EXPECT_TRUE(r.pop_exact(dst, 0));
  EXPECT_EQ(r.pop_up_to(dst, q + 10), q);
  EXPECT_EQ(r.queued(), 0u);
}

TEST(Resampler, ZeroRateIsRefusedWithTheConvertersText) {
  auto r = Resampler::create(0, 48000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SRC ratio outside [1/256, 256] range.");
  EXPECT_EQ(error_kind(r.error()), ErrorKind::Resampler);
  auto adjustable = Resampler::create_adjustable(48000, 0);
  ASSERT_FALSE(adjustable);
  EXPECT_EQ(adjustable.error().display(), "SRC ratio outside [1/256, 256] range.");
}

TEST(SampleQueue, GrowsKeepingOrder) {
  // Popping two of three leaves the 3 away from the front of the storage. The next five make six
  // samples, more than the 4 asked for at construction, so growing has to carry the 3 over ahead
  // of them.
  SampleQueue q(4);
  const float a[3] = {1, 2, 3};
  q.push(a);
  float one[2];
  q.pop(one);
  const float b[5] = {4, 5, 6, 7, 8};
  q.push(b);
  std::vector<float> all(6);
  EXPECT_EQ(q.pop(all), 6u);
  EXPECT_EQ(all, (std::vector<float>{3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace zelko::audio::resample

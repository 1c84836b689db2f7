/*
 * Checks the 960-point real FFT against a slow double-precision DFT and against its own other call
 * forms. The tests are parameterised by instruction set, so each runs once per build the CPU
 * supports and makes its own transform from the parameter. Inputs come from seeded noise or pure
 * cosines, which lets a failure be repeated. Comparisons with the reference allow for float
 * rounding, while those between call forms of one build mostly demand exact equality.
 */
#include "audio/real_fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace zelko::audio::fft {
namespace {

constexpr int kMany = 8;

// Reference DFT in double: X[k] = sum x[n] e^(-2πi nk/960).
std::vector<std::complex<double>> naive_dft(const std::vector<float>& x) {
  std::vector<std::complex<double>> out(kBins);
  for (int k = 0; k < kBins; ++k) {
    std::complex<double> s{};
    for (int n = 0; n < kSize; ++n) {
      // The product is reduced modulo kSize before scaling, so the angle stays within one turn and
      // keeps its precision: n = 959, k = 480 gives 460320, which leaves 480 and an angle of -π.
      const double a = -2.0 * std::numbers::pi * (static_cast<long>(n) * k % kSize) / kSize;
      s += static_cast<double>(x[n]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    out[k] = s;
  }
  return out;
}

std::vector<float> noise(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(kSize);
  for (float& v : x) v = u(rng);
  return x;
}

// Largest error relative to the signal's own size (the transform of unit noise
// has bins around 30).
double worst_error(const Spectrum& s, const std::vector<std::complex<double>>& ref) {
  double worst = 0;
  for (int k = 0; k < kBins; ++k)
    worst = std::max(worst, std::abs(std::complex<double>(s.re[k], s.im[k]) - ref[k]));
  return worst;
}

// Every build this CPU can run.
std::vector<simd::Isa> runnable() {
  // Each wider set is added on top of the narrower ones: a CPU whose best is Avx512 yields three
  // entries, one whose best is Avx2 yields two.
  std::vector<simd::Isa> isas{simd::Isa::Baseline};
  if (simd::best() != simd::Isa::Baseline) isas.push_back(simd::Isa::Avx2);
  if (simd::best() == simd::Isa::Avx512) isas.push_back(simd::Isa::Avx512);
  return isas;
}

const char* name(simd::Isa isa) {
  switch (isa) {
    case simd::Isa::Avx512:
      return "avx512";
    case simd::Isa::Avx2:
      return "avx2";
    case simd::Isa::Baseline:
      break;
  }
  return "baseline";
}

class RealFftTest : public ::testing::TestWithParam<simd::Isa> {};

// GoogleTest needs these suffixes to be unique, so two sets in the list must not share a name.
INSTANTIATE_TEST_SUITE_P(Isas, RealFftTest, ::testing::ValuesIn(runnable()),
                         [](const auto& info) { return std::string(name(info.param)); });

TEST_P(RealFftTest, SeveralAtOnceMatchTheDftEach) {
  RealFft fft(GetParam());
  for (int count = 1; count <= kMany; ++count) {
    std::vector<std::vector<float>> x;
    std::vector<const float*> in;
    // Sized up front, because pointers to its elements are handed to the transform.
    std::vector<Spectrum> out(count);
    std::vector<Spectrum*> to;
    // Seeds run from 100 to 807 without repeating, so a result written to the wrong slot cannot
    // match by chance.
    for (int l = 0; l < count; ++l) x.push_back(noise(100 * count + l));
    for (int l = 0; l < count; ++l) {
      in.push_back(x[l].data());
      to.push_back(&out[l]);
    }
    fft.forward(in, to);
    for (int l = 0; l < count; ++l) {
      EXPECT_LT(worst_error(out[l], naive_dft(x[l])), 2e-4) << count << " transforms, number " << l;
      // These two bins are purely real for real input, and exact zero is required, not just a
      // small value.
      EXPECT_EQ(out[l].im[0], 0.0f);
      EXPECT_EQ(out[l].im[kBins - 1], 0.0f);
      for (int k = kBins; k < kPadded; ++k) EXPECT_EQ(out[l].re[k], 0.0f);
    }
  }
}

TEST_P(RealFftTest, SingleTonesLandInTheirBins) {
  RealFft fft(GetParam());
  for (int bin : {0, 1, 7, 239, 240, 241, 479, 480}) {
    std::vector<float> x(kSize);
    for (int n = 0; n < kSize; ++n)
      x[n] = static_cast<float>(std::cos(2.0 * std::numbers::pi * bin * n / kSize));
    Spectrum s;
    fft.forward(x, s);
    // A cosine splits between its bin and the mirror bin 960 - bin, leaving 480 in the half kept.
    // Bins 0 and 480 are their own mirrors and hold the full 960.
    const double expect = (bin == 0 || bin == kBins - 1) ? kSize : kSize / 2.0;
    for (int k = 0; k < kBins; ++k) {
      const double mag = std::hypot(s.re[k], s.im[k]);
      EXPECT_NEAR(mag, k == bin ? expect : 0.0, 2e-3) << "tone " << bin << ", bin " << k;
    }
  }
}

TEST_P(RealFftTest, InverseIsUnnormalisedAndIgnoresTheEdgeImaginaries) {
  RealFft fft(GetParam());
  const auto x = noise(7);
  Spectrum s;
  fft.forward(x, s);
  s.im[0] = 123.0f;  // must be ignored
  s.im[kBins - 1] = -55.0f;
  s.re[kBins + 2] = 9.0f;  // padding: ignored
  std::vector<float> back(kSize);
  fft.inverse(s, back);
  // A forward and inverse pair scales by kSize: a sample of 0.5 comes back as 480.
  for (int n = 0; n < kSize; ++n) EXPECT_NEAR(back[n], kSize * x[n], 2e-3) << n;
}

TEST_P(RealFftTest, SeveralInversesAtOnceMatchOneAtATime) {
  RealFft fft(GetParam());
  std::vector<Spectrum> s(kMany);
  std::vector<const Spectrum*> from;
  for (int l = 0; l < kMany; ++l) {
    fft.forward(noise(40 + l), s[l]);
    from.push_back(&s[l]);
  }
  std::vector<std::vector<float>> batch(kMany, std::vector<float>(kSize));
  std::vector<float*> to;
  for (auto& b : batch) to.push_back(b.data());
  fft.inverse(from, to);
  std::vector<float> one(kSize);
  for (int l = 0; l < kMany; ++l) {
    fft.inverse(s[l], one);
    // Exact equality: an inverse may not depend on how many others share its call.
    for (int n = 0; n < kSize; ++n) ASSERT_EQ(batch[l][n], one[n]) << l << " " << n;
  }
}

TEST_P(RealFftTest, InterleavedFormsAgreeWithSplitForms) {
  RealFft fft(GetParam());
  const auto x = noise(3);
  std::vector<Complex> bins(kBins);
  fft.forward(x, bins);
  Spectrum s;
  fft.forward(x, s);
  for (int k = 0; k < kBins; ++k) {
    EXPECT_EQ(bins[k].real(), s.re[k]);
    EXPECT_EQ(bins[k].imag(), s.im[k]);
  }
  std::vector<float> back(kSize);
  fft.inverse(bins, back);
  for (int n = 0; n < kSize; ++n) EXPECT_NEAR(back[n], kSize * x[n], 2e-3);
}

TEST_P(RealFftTest, KeepFirstHalfIsTheSpectrumOfTheTruncatedSignal) {
  // Every count is below kMany, so at least two spectra stay outside the span to show stray
  // writes.
  for (const int count : {2, 3, 6}) {
    RealFft fft(GetParam());
    std::vector<Spectrum> s(kMany);
    std::vector<Spectrum*> io;
    std::vector<std::vector<float>> x;
    for (int l = 0; l < kMany; ++l) {
      x.push_back(noise(70 + l));
      fft.forward(x[l], s[l]);
      // For spectra in the span the 5 must also be gone afterwards, since the reference has a
      // near-zero imaginary part there.
      s[l].im[0] = 5.0f;  // ignored, as by the inverse
      io.push_back(&s[l]);
    }
    fft.keep_first_half(std::span<Spectrum* const>(io).first(count));
    for (int l = 0; l < kMany; ++l) {
      auto truncated = x[l];
      if (l < count) std::fill(truncated.begin() + kSize / 2, truncated.end(), 0.0f);
      auto ref = naive_dft(truncated);
      if (l >= count) ref[0] = {ref[0].real(), 5.0};  // spectra outside the span are untouched
      EXPECT_LT(worst_error(s[l], ref), 2e-4) << count << " spectra, number " << l;
    }
  }
}

// A tolerance is used here because builds may round differently; for the Baseline parameter the
// build is compared with itself.
TEST_P(RealFftTest, AgreesWithTheBaselineBuild) {
  RealFft base(simd::Isa::Baseline);
  RealFft other(GetParam());
  const auto x = noise(11);
  Spectrum a, b;
  base.forward(x, a);
  other.forward(x, b);
  for (int k = 0; k < kBins; ++k) {
    EXPECT_NEAR(a.re[k], b.re[k], 1e-4);
    EXPECT_NEAR(a.im[k], b.im[k], 1e-4);
  }
}

}  // namespace
}  // namespace zelko::audio::fft

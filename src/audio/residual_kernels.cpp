#include "audio/residual_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace zelko::audio::residual::kernels {
namespace {

constexpr int kBins = fft::kPadded;
// Partial sums that the compiler may keep in vector lanes.
constexpr int kParts = 8;
static_assert(kBins % kParts == 0);

#define ZELKO_INLINE [[gnu::always_inline]] inline

ZELKO_INLINE Energies energies_impl(const Spectrum& err, const Spectrum& est) {
  double echo[kParts] = {}, error[kParts] = {};
  for (int b = 0; b < kBins; b += kParts) {
    for (int j = 0; j < kParts; ++j) {
      const int k = b + j;
      echo[j] += static_cast<double>(est.re[k] * est.re[k] + est.im[k] * est.im[k]);
      error[j] += static_cast<double>(err.re[k] * err.re[k] + err.im[k] * err.im[k]);
    }
  }
  Energies s;
  for (int j = 0; j < kParts; ++j) {
    s.echo += echo[j];
    s.error += error[j];
  }
  return s;
}

ZELKO_INLINE void shape_impl(Spectrum& err, const Spectrum& est, const Draws& draws, BinState& st,
                             Shape how) {
  alignas(32) float target[kBins];
  if (how.far_active) {
    for (int k = 0; k < kBins; ++k) {
      const float p = err.re[k] * err.re[k] + err.im[k] * err.im[k];
      const float y = est.re[k] * est.re[k] + est.im[k] * est.im[k];
      const float t = 1.0f - y * how.weight / (p + 1e-12f);
      target[k] = std::isnan(t) ? how.floor : std::clamp(t, how.floor, 1.0f);
    }
  } else {
    for (int k = 0; k < kBins; ++k) {
      const float p = err.re[k] * err.re[k] + err.im[k] * err.im[k];
      const float pw = st.power[k] == 0.0f ? p : 0.1f * p + 0.9f * st.power[k];
      const float n = st.noise[k];
      st.power[k] = pw;
      st.noise[k] = pw < n || n == 0.0f ? pw : n * 1.002f;
      target[k] = 1.0f;
    }
  }
  for (int k = 0; k < kBins; ++k) {
    float g = st.gain[k];
    g += (target[k] - g) * (g > target[k] ? 0.6f : 0.15f);
    st.gain[k] = g;
    const float u1 = draws.u1[k];
    const float u2 = draws.u2[k];
    const float len = std::max(std::sqrt(u1 * u1 + u2 * u2), 1e-6f);
    const float amp = std::sqrt(std::max(0.0f, (1.0f - g * g) * 1.5f * st.noise[k]));
    err.re[k] = g * err.re[k] + u1 / len * amp;
    err.im[k] = g * err.im[k] + u2 / len * amp;
  }
}

#undef ZELKO_INLINE

Energies energies_base(const Spectrum& err, const Spectrum& est) { return energies_impl(err, est); }
void shape_base(Spectrum& err, const Spectrum& est, const Draws& draws, BinState& state, Shape how) {
  shape_impl(err, est, draws, state, how);
}
ZELKO_TARGET_AVX2 Energies energies_avx2(const Spectrum& err, const Spectrum& est) {
  return energies_impl(err, est);
}
ZELKO_TARGET_AVX2 void shape_avx2(Spectrum& err, const Spectrum& est, const Draws& draws, BinState& state,
                                  Shape how) {
  shape_impl(err, est, draws, state, how);
}

constexpr Kernels kBase{energies_base, shape_base};
constexpr Kernels kAvx2{energies_avx2, shape_avx2};

}  // namespace

const Kernels& get(simd::Isa isa) { return isa == simd::Isa::Baseline ? kBase : kAvx2; }

}  // namespace zelko::audio::residual::kernels

/*
 * Computes the echo canceller's filter outputs, adaptation steps and frame energies in loops
 * shaped for vector code. Each loop body is written once and inlined into a baseline and an AVX2
 * wrapper, and get hands out the matching table of wrappers. During adaptation the inverse power
 * must be computed before the update, which scales the error by it. The loops keep no state
 * between calls.
 */
#include "audio/aec_kernels.hpp"

#include <cmath>

namespace zelko::audio::aec::kernels {
namespace {

constexpr int kBins = fft::kPadded;
// Sums run in this many partial sums, so that the compiler may keep them in
// vector lanes (a single running sum would pin the order of the additions).
constexpr int kParts = 8;
constexpr int kSamples = 480;  // one frame
// The loops step by eight with no tail for leftovers, so both lengths must divide evenly: 488 bins
// make 61 steps and 480 samples make 60.
static_assert(kBins % kParts == 0 && kSamples % kParts == 0);

// Forced inlining compiles each shared body inside its wrapper, with that wrapper's instruction
// set; a separately compiled copy would not gain AVX2 from its caller.
#define ZELKO_INLINE [[gnu::always_inline]] inline

// y += x * w at bin i; size += |w|^2.
ZELKO_INLINE void add(const Spectrum& x, const Spectrum& w, float* yr, float* yi, float& size, int i) {
  // Complex multiply: x = 1+2i and w = 3+4i add -5 to yr and 10 to yi, while size grows by 9+16 =
  // 25.
  yr[i] += x.re[i] * w.re[i] - x.im[i] * w.im[i];
  yi[i] += x.re[i] * w.im[i] + x.im[i] * w.re[i];
  size += w.re[i] * w.re[i] + w.im[i] * w.im[i];
}

ZELKO_INLINE float root_of_sum(const float (&part)[kParts]) {
  float sum = 0;
  for (float p : part) sum += p;
  return std::sqrt(sum);
}

ZELKO_INLINE void store(const float* yr, const float* yi, Spectrum& y) {
  for (int b = 0; b < kBins; ++b) {
    y.re[b] = yr[b];
    y.im[b] = yi[b];
  }
}

// Two partitions a pass over the bins (fewer loads and stores of the sums),
// both filters from the same loads of x.
template <bool Both>
ZELKO_INLINE void filter_outputs_pairs(std::span<const Spectrum* const> x, const Spectrum* wb,
                                       const Spectrum* wf, Spectrum& yb, Spectrum& yf, float* nb, float* nf) {
  // Local sums: the compiler knows they overlap nothing.
  alignas(32) float br[kBins] = {};
  alignas(32) float bi[kBins] = {};
  alignas(32) float fr[kBins] = {};
  alignas(32) float fi[kBins] = {};
  // Each pass also takes partition k + 1, so the count must be even; 30 partitions make 15 passes.
  // The output sums carry over from pass to pass.
  for (std::size_t k = 0; k < x.size(); k += 2) {
    const Spectrum& x0 = *x[k];
    const Spectrum& x1 = *x[k + 1];
    // Unlike the output sums, these start at zero for each pair, because every partition needs its
    // own norm.
    float b0[kParts] = {}, b1[kParts] = {}, f0[kParts] = {}, f1[kParts] = {};
    for (int i0 = 0; i0 < kBins; i0 += kParts) {
      for (int j = 0; j < kParts; ++j) {
        add(x0, wb[k], br, bi, b0[j], i0 + j);
        add(x1, wb[k + 1], br, bi, b1[j], i0 + j);
        if constexpr (Both) {
          add(x0, wf[k], fr, fi, f0[j], i0 + j);
          add(x1, wf[k + 1], fr, fi, f1[j], i0 + j);
        }
      }
    }
    nb[k] = root_of_sum(b0);
    nb[k + 1] = root_of_sum(b1);
    if constexpr (Both) {
      nf[k] = root_of_sum(f0);
      nf[k + 1] = root_of_sum(f1);
    }
  }
  store(br, bi, yb);
  // Without a foreground filter, yf and nf keep whatever they held, so the caller must not use
  // them for this frame.
  if constexpr (Both) store(fr, fi, yf);
}

ZELKO_INLINE void filter_outputs_impl(std::span<const Spectrum* const> x, const Spectrum* wb,
                                      const Spectrum* wf, Spectrum& yb, Spectrum& yf, float* nb, float* nf) {
  // Choosing the variant here, once per call, keeps the null test out of the inner loops.
  if (wf) {
    filter_outputs_pairs<true>(x, wb, wf, yb, yf, nb, nf);
  } else {
    filter_outputs_pairs<false>(x, wb, wf, yb, yf, nb, nf);
  }
}

ZELKO_INLINE void inverse_power_impl(std::span<const Spectrum* const> x, const float* step, float floor,
                                     float* inv_power) {
  alignas(32) float power[kBins];
  // Starting from the floor keeps the division below finite when the reference is silent: with
  // 0.0288 and no power, a bin gets about 34.7. The floor must therefore be positive.
  for (int b = 0; b < kBins; ++b) power[b] = floor;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const float* xr = x[k]->re.data();
    const float* xi = x[k]->im.data();
    const float s = step[k];
    for (int b = 0; b < kBins; ++b) power[b] += s * (xr[b] * xr[b] + xi[b] * xi[b]);
  }
  for (int b = 0; b < kBins; ++b) inv_power[b] = 1.0f / power[b];
}

ZELKO_INLINE void update_impl(std::span<const Spectrum* const> x, const Spectrum& e, const float* inv_power,
                              const float* step, float mu, const Spectrum* from, Spectrum* to) {
  // The error over the power, once for every partition; a local array also
  // spares the compiler an overlap check per input.
  alignas(32) float nr[kBins];
  alignas(32) float ni[kBins];
  for (int b = 0; b < kBins; ++b) {
    nr[b] = inv_power[b] * e.re[b];
    ni[b] = inv_power[b] * e.im[b];
  }
  for (std::size_t k = 0; k < x.size(); ++k) {
    const Spectrum& xk = *x[k];
    Spectrum& t = to[k];
    // The caller's steps average 1 over the partitions, so mu sets the overall rate and step[k]
    // shares it out.
    const float m = mu * step[k];
    // conj(x) * e / power
    auto re = [&](int b) { return xk.re[b] * nr[b] + xk.im[b] * ni[b]; };
    // With x = 1+2i and n = 3+4i, conj(x) * n is 11-2i: re gives 1*3 + 2*4 and im gives 1*4 - 2*3.
    auto im = [&](int b) { return xk.re[b] * ni[b] - xk.im[b] * nr[b]; };
    // Two loops: the overlap check that guards the vector form of the second
    // fails when from and to are the same array.
    if (from == to) {
      // Updating in place is sound because re and im read only x and the scaled error, never the
      // weights being written.
      for (int b = 0; b < kBins; ++b) {
        t.re[b] += m * re(b);
        t.im[b] += m * im(b);
      }
    } else {
      const Spectrum& f = from[k];
      for (int b = 0; b < kBins; ++b) {
        t.re[b] = f.re[b] + m * re(b);
        t.im[b] = f.im[b] + m * im(b);
      }
    }
  }
}

ZELKO_INLINE double energy_impl(const float* x) {
  double part[kParts] = {};
  for (int i = 0; i < kSamples; i += kParts) {
    // Widening before the multiply keeps the square in double, so squaring a large finite float
    // cannot overflow.
    for (int j = 0; j < kParts; ++j) part[j] += static_cast<double>(x[i + j]) * x[i + j];
  }
  double sum = 0;
  for (double p : part) sum += p;
  return sum;
}

ZELKO_INLINE FrameEnergies frame_energies_impl(const float* mic, const float* eb, const float* ef) {
  double yy[kParts] = {}, bb[kParts] = {}, ff[kParts] = {}, dd[kParts] = {};
  for (int i = 0; i < kSamples; i += kParts) {
    for (int j = 0; j < kParts; ++j) {
      const double y = mic[i + j], b = eb[i + j], f = ef[i + j];
      yy[j] += y * y;
      bb[j] += b * b;
      ff[j] += f * f;
      // The difference needs its own sum, as it cannot be had from the other energies: f = 3 and b
      // = 1 give 4 here, while 9 - 1 is 8.
      dd[j] += (f - b) * (f - b);
    }
  }
  FrameEnergies s;
  for (int j = 0; j < kParts; ++j) {
    s.mic += yy[j];
    s.background += bb[j];
    s.foreground += ff[j];
    s.difference += dd[j];
  }
  // A NaN or infinite sample carries through to its sums, which is how the canceller notices a
  // diverged filter and resets.
  return s;
}

#undef ZELKO_INLINE

using Partitions = std::span<const Spectrum* const>;
using Samples = const float*;

void filter_outputs_base(Partitions x, const Spectrum* wb, const Spectrum* wf, Spectrum& yb, Spectrum& yf,
                         float* nb, float* nf) {
  filter_outputs_impl(x, wb, wf, yb, yf, nb, nf);
}
void inverse_power_base(Partitions x, const float* step, float floor, float* inv_power) {
  inverse_power_impl(x, step, floor, inv_power);
}
void update_base(Partitions x, const Spectrum& e, const float* inv_power, const float* step, float mu,
                 const Spectrum* from, Spectrum* to) {
  update_impl(x, e, inv_power, step, mu, from, to);
}
double energy_base(Samples x) { return energy_impl(x); }
FrameEnergies frame_energies_base(Samples mic, Samples eb, Samples ef) {
  return frame_energies_impl(mic, eb, ef);
}

// The AVX2 wrappers repeat the baseline ones under another target and may run only on a processor
// that has those instructions.
ZELKO_TARGET_AVX2 void filter_outputs_avx2(Partitions x, const Spectrum* wb, const Spectrum* wf, Spectrum& yb,
                                           Spectrum& yf, float* nb, float* nf) {
  filter_outputs_impl(x, wb, wf, yb, yf, nb, nf);
}
ZELKO_TARGET_AVX2 void inverse_power_avx2(Partitions x, const float* step, float floor, float* inv_power) {
  inverse_power_impl(x, step, floor, inv_power);
}
ZELKO_TARGET_AVX2 void update_avx2(Partitions x, const Spectrum& e, const float* inv_power, const float* step,
                                   float mu, const Spectrum* from, Spectrum* to) {
  update_impl(x, e, inv_power, step, mu, from, to);
}
ZELKO_TARGET_AVX2 double energy_avx2(Samples x) { return energy_impl(x); }
ZELKO_TARGET_AVX2 FrameEnergies frame_energies_avx2(Samples mic, Samples eb, Samples ef) {
  return frame_energies_impl(mic, eb, ef);
}

// The entries are positional and must follow the member order of Kernels.
constexpr Kernels kBase{filter_outputs_base, inverse_power_base, update_base, energy_base,
                        frame_energies_base};
constexpr Kernels kAvx2{filter_outputs_avx2, inverse_power_avx2, update_avx2, energy_avx2,
                        frame_energies_avx2};

}  // namespace

// Every value other than Baseline selects the AVX2 table. Both tables are static, so the canceller
// can keep a pointer to the result.
const Kernels& get(simd::Isa isa) { return isa == simd::Isa::Baseline ? kBase : kAvx2; }

}  // namespace zelko::audio::aec::kernels

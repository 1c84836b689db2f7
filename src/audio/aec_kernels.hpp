#pragma once
// The echo canceller's per-bin loops. They run over 30 partitions of 488 bins
// (the padding is zero and stays zero), are built for baseline x86-64 and for
// AVX2 with FMA, and the canceller picks one build when it is made.
#include <span>

#include "audio/real_fft.hpp"
#include "audio/simd.hpp"

namespace zelko::audio::aec::kernels {

using fft::Spectrum;

struct FrameEnergies {
  double mic = 0;         // sum of y^2
  double background = 0;  // sum of eb^2
  double foreground = 0;  // sum of ef^2
  double difference = 0;  // sum of (ef - eb)^2
};

struct Kernels {
  // yb = sum over k of x[k] * wb[k] bin by bin, nb[k] = |wb[k]|; the same for wf
  // into yf and nf unless wf is null. x[k] is the reference spectrum k frames old;
  // the number of partitions is even.
  void (*filter_outputs)(std::span<const Spectrum* const> x, const Spectrum* wb, const Spectrum* wf,
                         Spectrum& yb, Spectrum& yf, float* nb, float* nf);
  // inv_power[bin] = 1 / (floor + sum over k of step[k] * |x[k][bin]|^2).
  void (*inverse_power)(std::span<const Spectrum* const> x, const float* step, float floor, float* inv_power);
  // to[k] = from[k] + mu * step[k] * inv_power * conj(x[k]) * e; from may be to.
  void (*update)(std::span<const Spectrum* const> x, const Spectrum& e, const float* inv_power,
                 const float* step, float mu, const Spectrum* from, Spectrum* to);
  // Sums over one frame (480 samples), in double.
  double (*energy)(const float* x);
  FrameEnergies (*frame_energies)(const float* mic, const float* eb, const float* ef);
};

const Kernels& get(simd::Isa isa);

}  // namespace zelko::audio::aec::kernels

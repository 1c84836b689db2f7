#pragma once
// The residual suppressor's per-bin loops over 488 bins (the padding is zero and
// stays zero), built for baseline x86-64 and for AVX2 with FMA; the suppressor
// picks one build when it is made.
#include <array>

#include "audio/real_fft.hpp"
#include "audio/simd.hpp"

namespace zelko::audio::residual::kernels {

using fft::Spectrum;
using Bins = std::array<float, fft::kPadded>;

// What the suppressor keeps per bin.
struct BinState {
  alignas(32) Bins gain{};   // smoothed gain
  alignas(32) Bins power{};  // smoothed error power, learnt while the far end is quiet
  alignas(32) Bins noise{};  // noise floor
};

// The comfort noise's two uniform draws per bin, in [-1, 1).
struct Draws {
  alignas(32) Bins u1{};
  alignas(32) Bins u2{};
};

struct Energies {
  double echo = 0;   // sum over bins of |est|^2
  double error = 0;  // sum over bins of |err|^2
};

struct Shape {
  bool far_active = false;
  float weight = 0;  // share of the echo estimate taken out
  float floor = 1;   // lowest gain
};

struct Kernels {
  Energies (*energies)(const Spectrum& err, const Spectrum& est);
  // Moves every gain towards its target (or learns the noise while the far end
  // is quiet), then err = gain * err + comfort noise.
  void (*shape)(Spectrum& err, const Spectrum& est, const Draws& draws, BinState& state, Shape how);
};

const Kernels& get(simd::Isa isa);

}  // namespace zelko::audio::residual::kernels

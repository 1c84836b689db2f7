#pragma once
// The FFT's inner workings, eight independent transforms side by side: every
// value is a vector holding one number of each transform, so each step of the
// algorithm is written once and runs on all eight lanes.
//
// The 960-point real transform packs samples pairwise into a 480-point complex
// one (z[n] = x[2n] + i x[2n+1]), runs that as a self-sorting (Stockham) FFT of
// radices 4, 4, 2, 3, 5, and untangles the even and odd halves afterwards.
// Everything here is always inlined, so that each caller compiled for a wider
// instruction set gets its own wide copy.
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/real_fft.hpp"

namespace zelko::audio::fft::lanes {

using V = float __attribute__((vector_size(32)));
static_assert(sizeof(V) == kLanes * sizeof(float));

#define ZELKO_INLINE [[gnu::always_inline]] inline

struct Cv {
  V re, im;
};

inline constexpr int kHalf = kSize / 2;  // 480 complex points

// Samples as pairs: z[n] holds samples 2n and 2n+1 of every lane.
struct alignas(32) Time {
  Cv z[kHalf];
};
struct alignas(32) Bins {
  Cv b[kPadded];
};

struct Twiddle {
  float re, im;
};

// Twiddle factors of the forward transform; the inverse uses their conjugates.
struct Plan {
  // Pass of radix r over length n: W_n^(p*k) for p < n/r, k = 1..r-1, at p*(r-1) + k-1.
  std::array<Twiddle, 120 * 3> pass1{};  // r 4, n 480
  std::array<Twiddle, 30 * 3> pass2{};   // r 4, n 120
  std::array<Twiddle, 15 * 1> pass3{};   // r 2, n 30
  std::array<Twiddle, 5 * 2> pass4{};    // r 3, n 15
  std::array<Twiddle, 1 * 4> pass5{};    // r 5, n 5
  std::array<Twiddle, kBins> split{};    // W_960^k

  static const Plan& get() {
    static const Plan plan;
    return plan;
  }

 private:
  template <std::size_t N>
  static void fill(std::array<Twiddle, N>& t, int n, int r) {
    for (int p = 0; p < n / r; ++p) {
      for (int k = 1; k < r; ++k) t[p * (r - 1) + k - 1] = at(p * k, n);
    }
  }
  static Twiddle at(int e, int n) {
    const double a = 2.0 * std::numbers::pi * e / n;
    return {static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a))};
  }
  Plan() {
    fill(pass1, 480, 4);
    fill(pass2, 120, 4);
    fill(pass3, 30, 2);
    fill(pass4, 15, 3);
    fill(pass5, 5, 5);
    for (int k = 0; k < kBins; ++k) split[k] = at(k, kSize);
  }
};

ZELKO_INLINE V splat(float x) { return V{} + x; }
ZELKO_INLINE Cv operator+(Cv a, Cv b) { return {a.re + b.re, a.im + b.im}; }
ZELKO_INLINE Cv operator-(Cv a, Cv b) { return {a.re - b.re, a.im - b.im}; }
ZELKO_INLINE Cv scale(Cv a, float s) { return {a.re * s, a.im * s}; }

// a * w, or a * conj(w) for the inverse.
template <bool Inv>
ZELKO_INLINE Cv mul(Cv a, Twiddle w) {
  const V wr = splat(w.re);
  const V wi = splat(Inv ? -w.im : w.im);
  return {a.re * wr - a.im * wi, a.re * wi + a.im * wr};
}

// -i * a forward, +i * a inverse.
template <bool Inv>
ZELKO_INLINE Cv rot(Cv a) {
  if constexpr (Inv) return {-a.im, a.re};
  return {a.im, -a.re};
}

template <int R, bool Inv>
ZELKO_INLINE void butterfly(const Cv (&a)[R], Cv (&b)[R]) {
  if constexpr (R == 2) {
    b[0] = a[0] + a[1];
    b[1] = a[0] - a[1];
  } else if constexpr (R == 3) {
    constexpr float s = 0.86602540378443864676f;  // sin(2π/3)
    const Cv t1 = a[1] + a[2];
    const Cv t2 = a[0] - scale(t1, 0.5f);
    const Cv t3 = scale(rot<Inv>(a[1] - a[2]), s);
    b[0] = a[0] + t1;
    b[1] = t2 + t3;
    b[2] = t2 - t3;
  } else if constexpr (R == 4) {
    const Cv t0 = a[0] + a[2];
    const Cv t1 = a[0] - a[2];
    const Cv t2 = a[1] + a[3];
    const Cv t3 = rot<Inv>(a[1] - a[3]);
    b[0] = t0 + t2;
    b[1] = t1 + t3;
    b[2] = t0 - t2;
    b[3] = t1 - t3;
  } else {
    static_assert(R == 5);
    constexpr float c1 = 0.30901699437494742410f;   // cos(2π/5)
    constexpr float c2 = -0.80901699437494742410f;  // cos(4π/5)
    constexpr float s1 = 0.95105651629515357212f;   // sin(2π/5)
    constexpr float s2 = 0.58778525229247312917f;   // sin(4π/5)
    const Cv t1 = a[1] + a[4];
    const Cv t2 = a[2] + a[3];
    const Cv t3 = a[1] - a[4];
    const Cv t4 = a[2] - a[3];
    b[0] = a[0] + t1 + t2;
    const Cv m1 = a[0] + scale(t1, c1) + scale(t2, c2);
    const Cv m2 = a[0] + scale(t1, c2) + scale(t2, c1);
    const Cv n1 = rot<Inv>(scale(t3, s1) + scale(t4, s2));
    const Cv n2 = rot<Inv>(scale(t3, s2) - scale(t4, s1));
    b[1] = m1 + n1;
    b[4] = m1 - n1;
    b[2] = m2 + n2;
    b[3] = m2 - n2;
  }
}

// One decimation-in-frequency pass: length n left to split, stride s done.
template <int R, bool Inv, std::size_t N>
ZELKO_INLINE void pass(const Cv* x, Cv* y, int n, int s, const std::array<Twiddle, N>& tw) {
  const int m = n / R;
  for (int p = 0; p < m; ++p) {
    const Twiddle* w = &tw[p * (R - 1)];
    for (int q = 0; q < s; ++q) {
      Cv a[R];
      Cv b[R];
      for (int j = 0; j < R; ++j) a[j] = x[q + s * (p + j * m)];
      butterfly<R, Inv>(a, b);
      y[q + s * R * p] = b[0];
      for (int k = 1; k < R; ++k) y[q + s * (R * p + k)] = mul<Inv>(b[k], w[k - 1]);
    }
  }
}

// 480-point complex FFT, natural order in and out: in -> s1 -> s2 -> s1 -> s2 -> out.
// out may be s1.
template <bool Inv>
ZELKO_INLINE void complex480(const Plan& plan, const Cv* in, Cv* s1, Cv* s2, Cv* out) {
  pass<4, Inv>(in, s1, 480, 1, plan.pass1);
  pass<4, Inv>(s1, s2, 120, 4, plan.pass2);
  pass<2, Inv>(s2, s1, 30, 16, plan.pass3);
  pass<3, Inv>(s1, s2, 15, 32, plan.pass4);
  pass<5, Inv>(s2, out, 5, 96, plan.pass5);
}

// From the packed complex spectrum z to the real spectrum: even and odd samples'
// spectra are (Z[k] + conj Z[480-k]) / 2 and -i (Z[k] - conj Z[480-k]) / 2.
ZELKO_INLINE void split(const Plan& plan, const Cv* z, Bins& out) {
  const V half = splat(0.5f);
  out.b[0] = {z[0].re + z[0].im, V{}};
  out.b[kHalf] = {z[0].re - z[0].im, V{}};
  for (int k = 1; k < kHalf; ++k) {
    const Cv a = z[k];
    const Cv c = z[kHalf - k];
    const Cv even{(a.re + c.re) * half, (a.im - c.im) * half};
    const Cv odd = rot<false>(Cv{(a.re - c.re) * half, (a.im + c.im) * half});
    out.b[k] = even + mul<false>(odd, plan.split[k]);
  }
}

// The inverse of split, times two (so the unnormalised inverse gives 960 x).
ZELKO_INLINE void merge(const Plan& plan, const Bins& in, Cv* z) {
  z[0] = {in.b[0].re + in.b[kHalf].re, in.b[0].re - in.b[kHalf].re};
  for (int k = 1; k < kHalf; ++k) {
    const Cv a = in.b[k];
    const Cv c = in.b[kHalf - k];
    const Cv even{a.re + c.re, a.im - c.im};
    const Cv odd = mul<true>(Cv{a.re - c.re, a.im + c.im}, plan.split[k]);
    z[k] = {even.re - odd.im, even.im + odd.re};
  }
}

// Eight rows of eight become eight columns.
ZELKO_INLINE void transpose8(V (&r)[8]) {
  V t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  V u[8];
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// dst[i * stride] gets value i of every source, one per lane; len is a multiple of 8.
ZELKO_INLINE void gather(const float* const (&src)[kLanes], V* dst, int stride, int len) {
  for (int i = 0; i < len; i += kLanes) {
    V r[kLanes];
    for (int l = 0; l < kLanes; ++l) std::memcpy(&r[l], src[l] + i, sizeof(V));
    transpose8(r);
    for (int j = 0; j < kLanes; ++j) dst[(i + j) * stride] = r[j];
  }
}

// The inverse of gather.
ZELKO_INLINE void scatter(const V* src, int stride, float* const (&dst)[kLanes], int len) {
  for (int i = 0; i < len; i += kLanes) {
    V r[kLanes];
    for (int j = 0; j < kLanes; ++j) r[j] = src[(i + j) * stride];
    transpose8(r);
    for (int l = 0; l < kLanes; ++l) std::memcpy(dst[l] + i, &r[l], sizeof(V));
  }
}

#undef ZELKO_INLINE

}  // namespace zelko::audio::fft::lanes

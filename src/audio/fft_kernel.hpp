#pragma once
// The 960-point real transform, spread over eight vector lanes: sample
// n = 8m + j goes to lane j, each lane runs a 120-point real transform (packed
// pairwise into a 60-point complex one, radices 4, 3, 5, self-sorting), and an
// 8-point transform across the lanes (after a transpose) joins them:
//   X[k1 + 120 k2] = sum_j W_960^(j k1) X_j[k1] W_8^(j k2).
// Everything here is always inlined, so that each caller compiled for a wider
// instruction set gets its own wide copy; with AVX-512, two transforms share
// each 512-bit vector.
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "audio/real_fft.hpp"

namespace zelko::audio::fft::kernel {

inline constexpr int kLanes = 8;
inline constexpr int kHalf = kSize / 2;

#define ZELKO_INLINE [[gnu::always_inline]] inline

using V8 = float __attribute__((vector_size(32)));
using V16 = float __attribute__((vector_size(64)));
using V4 = float __attribute__((vector_size(16)));

// How a build holds its vectors: Narrow, eight lanes as two 128-bit halves (the
// baseline); Wide, eight lanes in one register (AVX2); Pair, two transforms side
// by side in sixteen lanes (AVX-512).
enum class Shape { Narrow, Wide, Pair };

template <Shape S>
using Vec = std::conditional_t<S == Shape::Pair, V16, V8>;
template <Shape S>
inline constexpr int kTransforms = S == Shape::Pair ? 2 : 1;
template <Shape S>
using Floats = std::array<float*, kTransforms<S>>;
template <Shape S>
using ConstFloats = std::array<const float*, kTransforms<S>>;

template <class V>
struct Cv {
  V re, im;
};

template <class V>
inline constexpr int kWidth = sizeof(V) / sizeof(float);

struct Twiddle {
  float re, im;
};

// Twiddle factors of the forward transform, the same in every lane unless
// noted (held as vectors: no broadcast in the loops); the inverse uses their
// conjugates.
template <class V>
struct Plan {
  // Pass of radix r over length n: W_n^(p*k) for p < n/r, k = 1..r-1, at p*(r-1) + k-1.
  Cv<V> pass60[15 * 3];  // r 4, n 60
  Cv<V> pass15[5 * 2];   // r 3, n 15
  Cv<V> pass5[1 * 4];    // r 5, n 5
  Cv<V> split[61];       // W_120^k
  // W_960^(j*k) for k < 64, lane j (of each transform).
  Cv<V> lane[64];

  static const Plan& get() {
    static const Plan plan;
    return plan;
  }

 private:
  static void fill(Cv<V>* t, int n, int r) {
    for (int p = 0; p < n / r; ++p) {
      for (int k = 1; k < r; ++k) t[p * (r - 1) + k - 1] = all(at(p * k, n));
    }
  }
  static Cv<V> all(Twiddle t) {
    Cv<V> v;
    for (int j = 0; j < kWidth<V>; ++j) {
      v.re[j] = t.re;
      v.im[j] = t.im;
    }
    return v;
  }
  static Twiddle at(int e, int n) {
    const double a = 2.0 * std::numbers::pi * e / n;
    return {static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a))};
  }
  Plan() {
    fill(pass60, 60, 4);
    fill(pass15, 15, 3);
    fill(pass5, 5, 5);
    for (int k = 0; k <= 60; ++k) split[k] = all(at(k, 120));
    for (int k = 0; k < 64; ++k) {
      for (int j = 0; j < kWidth<V>; ++j) {
        const Twiddle t = at(j % kLanes * k, kSize);
        lane[k].re[j] = t.re;
        lane[k].im[j] = t.im;
      }
    }
  }
};

template <class V>
ZELKO_INLINE Cv<V> operator+(Cv<V> a, Cv<V> b) {
  return {a.re + b.re, a.im + b.im};
}
template <class V>
ZELKO_INLINE Cv<V> operator-(Cv<V> a, Cv<V> b) {
  return {a.re - b.re, a.im - b.im};
}
template <class V>
ZELKO_INLINE Cv<V> scale(Cv<V> a, float s) {
  return {a.re * s, a.im * s};
}

// a * w, or a * conj(w) for the inverse.
template <bool Inv, class V>
ZELKO_INLINE Cv<V> mul(Cv<V> a, const Cv<V>& w) {
  const V wi = Inv ? -w.im : w.im;
  return {a.re * w.re - a.im * wi, a.re * wi + a.im * w.re};
}

// -i * a forward, +i * a inverse.
template <bool Inv, class V>
ZELKO_INLINE Cv<V> rot(Cv<V> a) {
  if constexpr (Inv) return {-a.im, a.re};
  return {a.im, -a.re};
}

template <int R, bool Inv, class V>
ZELKO_INLINE void butterfly(const Cv<V> (&a)[R], Cv<V> (&b)[R]) {
  using Cv = kernel::Cv<V>;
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
// Sizes are template arguments so that the loops unroll and index arithmetic
// folds; the p = 0 butterflies have unit twiddles and skip the products.
template <int R, int N, int S, bool Inv, class V>
ZELKO_INLINE void pass(const Cv<V>* x, Cv<V>* y, const Cv<V>* tw) {
  using Cv = kernel::Cv<V>;
  constexpr int m = N / R;
  for (int p = 0; p < m; ++p) {
    const Cv* w = &tw[p * (R - 1)];
    for (int q = 0; q < S; ++q) {
      Cv a[R];
      Cv b[R];
      for (int j = 0; j < R; ++j) a[j] = x[q + S * (p + j * m)];
      butterfly<R, Inv>(a, b);
      y[q + S * R * p] = b[0];
      for (int k = 1; k < R; ++k) y[q + S * (R * p + k)] = p == 0 ? b[k] : mul<Inv>(b[k], w[k - 1]);
    }
  }
}

// 60-point complex FFT (the single transform's eight sub-transforms): in -> s1 -> s2 -> out.
template <bool Inv, class V>
ZELKO_INLINE void complex60(const Plan<V>& plan, const Cv<V>* in, Cv<V>* s1, Cv<V>* s2, Cv<V>* out) {
  pass<4, 60, 1, Inv>(in, s1, plan.pass60);
  pass<3, 15, 4, Inv>(s1, s2, plan.pass15);
  pass<5, 5, 12, Inv>(s2, out, plan.pass5);
}

// From the packed complex spectrum z of 120 real samples to their real
// spectrum (61 bins): even and odd samples' spectra are
// (Z[k] + conj Z[60-k]) / 2 and -i (Z[k] - conj Z[60-k]) / 2.
template <class V>
ZELKO_INLINE void split(const Plan<V>& plan, const Cv<V>* z, Cv<V>* out) {
  using Cv = kernel::Cv<V>;
  out[0] = {z[0].re + z[0].im, V{}};
  out[60] = {z[0].re - z[0].im, V{}};
  for (int k = 1; k < 60; ++k) {
    const Cv a = z[k];
    const Cv c = z[60 - k];
    const Cv even{(a.re + c.re) * 0.5f, (a.im - c.im) * 0.5f};
    const Cv odd = rot<false>(Cv{(a.re - c.re) * 0.5f, (a.im + c.im) * 0.5f});
    out[k] = even + mul<false>(odd, plan.split[k]);
  }
}

// The inverse of split, times two (so the unnormalised inverse gives 120 x).
template <class V>
ZELKO_INLINE void merge(const Plan<V>& plan, const Cv<V>* in, Cv<V>* z) {
  using Cv = kernel::Cv<V>;
  z[0] = {in[0].re + in[60].re, in[0].re - in[60].re};
  for (int k = 1; k < 60; ++k) {
    const Cv a = in[k];
    const Cv c = in[60 - k];
    const Cv even{a.re + c.re, a.im - c.im};
    const Cv odd = mul<true>(Cv{a.re - c.re, a.im + c.im}, plan.split[k]);
    z[k] = {even.re - odd.im, even.im + odd.re};
  }
}

ZELKO_INLINE V4 low(V8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
ZELKO_INLINE V4 high(V8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
ZELKO_INLINE V8 join(V4 lo, V4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }

ZELKO_INLINE void transpose4(V4& a, V4& b, V4& c, V4& d) {
  const V4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const V4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const V4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const V4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Eight rows of eight become eight columns (in each transform of a pair).
// Narrow goes by four 4x4 blocks, the off-diagonal ones swapped, so that two
// 128-bit registers per vector get register shuffles rather than
// element-by-element copies.
template <Shape S>
ZELKO_INLINE void transpose8(Vec<S> (&r)[8]) {
  using V = Vec<S>;
  if constexpr (S == Shape::Narrow) {
    V4 lo[8];
    V4 hi[8];
    for (int i = 0; i < 8; ++i) {
      lo[i] = low(r[i]);
      hi[i] = high(r[i]);
    }
    transpose4(lo[0], lo[1], lo[2], lo[3]);
    transpose4(hi[0], hi[1], hi[2], hi[3]);
    transpose4(lo[4], lo[5], lo[6], lo[7]);
    transpose4(hi[4], hi[5], hi[6], hi[7]);
    for (int i = 0; i < 4; ++i) {
      r[i] = join(lo[i], lo[i + 4]);
      r[i + 4] = join(hi[i], hi[i + 4]);
    }
  } else if constexpr (S == Shape::Wide) {
    V t[8];
    V u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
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
  } else {
    // The same steps within each 256-bit half.
    V t[8];
    V u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] =
          __builtin_shufflevector(r[i], r[i + 1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
      t[i + 1] =
          __builtin_shufflevector(r[i], r[i + 1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    }
    for (int i = 0; i < 8; i += 4) {
      u[i] =
          __builtin_shufflevector(t[i], t[i + 2], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
      u[i + 1] =
          __builtin_shufflevector(t[i], t[i + 2], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
      u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13,
                                         28, 29);
      u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14,
                                         15, 30, 31);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] =
          __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
      r[i + 4] =
          __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    }
  }
}

// Each transform's eight lanes in reverse order.
template <Shape S>
ZELKO_INLINE Vec<S> reversed(Vec<S> v) {
  if constexpr (S == Shape::Narrow) {
    const V4 lo = low(v);
    const V4 hi = high(v);
    return join(__builtin_shufflevector(hi, hi, 3, 2, 1, 0), __builtin_shufflevector(lo, lo, 3, 2, 1, 0));
  } else if constexpr (S == Shape::Wide) {
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
  } else {
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  }
}

// Eight floats of each transform, at offset off.
template <Shape S>
ZELKO_INLINE Vec<S> load(const ConstFloats<S>& p, int off) {
  V8 a;
  std::memcpy(&a, p[0] + off, sizeof a);
  if constexpr (S == Shape::Pair) {
    V8 b;
    std::memcpy(&b, p[1] + off, sizeof b);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  } else {
    return a;
  }
}

template <Shape S>
ZELKO_INLINE void store(const Floats<S>& p, int off, Vec<S> v) {
  if constexpr (S == Shape::Pair) {
    const V8 a = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    const V8 b = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    std::memcpy(p[0] + off, &a, sizeof a);
    std::memcpy(p[1] + off, &b, sizeof b);
  } else {
    std::memcpy(p[0] + off, &v, sizeof v);
  }
}

// Work space of one build; the eight-lane shapes share a layout.
template <class V>
struct alignas(64) Scratch {
  Cv<V> a[64];
  Cv<V> b[64];
  Cv<V> c[64];
  Cv<V> y[64];
};

inline constexpr float kRootHalf = 0.70710678118654752440f;

// 8-point transform of r, by DIT: two 4-point halves.
template <bool Inv, class V>
ZELKO_INLINE void eight(const Cv<V> (&r)[8], Cv<V> (&out)[8]) {
  using Cv = kernel::Cv<V>;
  const V root = V{} + kRootHalf;
  const Cv w8{root, -root};        // W_8
  const Cv w8cubed{-root, -root};  // W_8^3
  const Cv even_in[4] = {r[0], r[2], r[4], r[6]};
  const Cv odd_in[4] = {r[1], r[3], r[5], r[7]};
  Cv e[4];
  Cv o[4];
  butterfly<4, Inv>(even_in, e);
  butterfly<4, Inv>(odd_in, o);
  const Cv t[4] = {o[0], mul<Inv>(o[1], w8), rot<Inv>(o[2]), mul<Inv>(o[3], w8cubed)};
  for (int k = 0; k < 4; ++k) {
    out[k] = e[k] + t[k];
    out[k + 4] = e[k] - t[k];
  }
}

// One transform, or two side by side for a Pair.
template <Shape S>
ZELKO_INLINE void forward(Scratch<Vec<S>>& w, const ConstFloats<S>& x, const Floats<S>& re,
                          const Floats<S>& im) {
  using V = Vec<S>;
  using Cv = kernel::Cv<V>;
  const Plan<V>& plan = Plan<V>::get();
  // Lane j, packed pairwise: z_j[p] = x[16p + j] + i x[16p + 8 + j].
  for (int p = 0; p < 60; ++p) w.a[p] = {load<S>(x, 16 * p), load<S>(x, 16 * p + 8)};
  complex60<false>(plan, w.a, w.b, w.c, w.b);
  split(plan, w.b, w.a);  // X_j[0..60]
  // Bins k1 + 120 k2 for k1 < 64 and all eight k2; those past 480 are stored
  // as the conjugates they mirror, which fills 0..480 (overlaps agree).
  for (int k = 0; k < 64; ++k) {
    const Cv v = k <= 60 ? w.a[k] : Cv{w.a[120 - k].re, -w.a[120 - k].im};
    w.y[k] = mul<false>(v, plan.lane[k]);
  }
  for (int c = 0; c < 8; ++c) {
    V vr[8];
    V vi[8];
    for (int l = 0; l < 8; ++l) {
      vr[l] = w.y[8 * c + l].re;
      vi[l] = w.y[8 * c + l].im;
    }
    transpose8<S>(vr);
    transpose8<S>(vi);
    Cv r[8];
    for (int j = 0; j < 8; ++j) r[j] = {vr[j], vi[j]};
    Cv out[8];
    eight<false>(r, out);
    for (int k2 = 0; k2 < 4; ++k2) {
      store<S>(re, 8 * c + 120 * k2, out[k2].re);
      store<S>(im, 8 * c + 120 * k2, out[k2].im);
    }
    for (int k2 = 4; k2 < 8; ++k2) {
      const int base = 120 * (8 - k2) - 8 * c - 7;
      store<S>(re, base, reversed<S>(out[k2].re));
      store<S>(im, base, -reversed<S>(out[k2].im));
    }
  }
  for (int t = 0; t < kTransforms<S>; ++t) {
    im[t][0] = 0.0f;
    im[t][kHalf] = 0.0f;
    for (int k = kBins; k < kPadded; ++k) re[t][k] = im[t][k] = 0.0f;
  }
}

// Unnormalised: gives 960 x. The imaginary parts of bins 0 and 480 are ignored.
template <Shape S>
ZELKO_INLINE void inverse(Scratch<Vec<S>>& w, const ConstFloats<S>& re, const ConstFloats<S>& im,
                          const Floats<S>& x) {
  using V = Vec<S>;
  using Cv = kernel::Cv<V>;
  const Plan<V>& plan = Plan<V>::get();
  // Bins k1 + 120 k2 for k1 < 64; those past 480 are conjugates of bins below it.
  for (int c = 0; c < 8; ++c) {
    Cv in[8];
    for (int k2 = 0; k2 < 4; ++k2) in[k2] = {load<S>(re, 8 * c + 120 * k2), load<S>(im, 8 * c + 120 * k2)};
    for (int k2 = 4; k2 < 8; ++k2) {
      const int base = 120 * (8 - k2) - 8 * c - 7;
      in[k2] = {reversed<S>(load<S>(re, base)), -reversed<S>(load<S>(im, base))};
    }
    if (c == 0) {
      for (int t = 0; t < kTransforms<S>; ++t) {
        in[0].im[kLanes * t] = 0.0f;
        in[4].im[kLanes * t] = 0.0f;
      }
    }
    Cv s[8];
    eight<true>(in, s);
    V vr[8];
    V vi[8];
    for (int j = 0; j < 8; ++j) {
      vr[j] = s[j].re;
      vi[j] = s[j].im;
    }
    transpose8<S>(vr);
    transpose8<S>(vi);
    for (int l = 0; l < 8; ++l) w.y[8 * c + l] = mul<true>(Cv{vr[l], vi[l]}, plan.lane[8 * c + l]);
  }
  merge(plan, w.y, w.a);
  complex60<true>(plan, w.a, w.b, w.c, w.b);
  for (int p = 0; p < 60; ++p) {
    store<S>(x, 16 * p, w.b[p].re);
    store<S>(x, 16 * p + 8, w.b[p].im);
  }
}

#undef ZELKO_INLINE

}  // namespace zelko::audio::fft::kernel

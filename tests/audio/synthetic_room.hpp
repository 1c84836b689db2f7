#pragma once
// Synthetic signals and rooms for the echo tests and the capture benchmark:
// speech-like talkers, noise, and a speaker-to-microphone path with a bulk delay
// and a decaying reverberant tail.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace zelko::audio::testing {

inline constexpr int kRate = 48000;
inline constexpr int kFrame = 480;

inline std::size_t samples_of(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

inline double rms_db(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return s > 0 ? 10.0 * std::log10(s / static_cast<double>(x.size())) : -200.0;
}

inline void scale_to_db(std::vector<float>& x, double db) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  if (s <= 0) return;
  const double g = std::pow(10.0, db / 20.0) / std::sqrt(s / static_cast<double>(x.size()));
  for (float& v : x) v = static_cast<float>(v * g);
}

inline std::vector<float> white_noise(double seconds, std::uint32_t seed, double db) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> x(samples_of(seconds));
  for (float& v : x) v = n(rng);
  scale_to_db(x, db);
  return x;
}

// A voiced talker: a harmonic source with wandering pitch through three formant
// resonators, cut into syllables of 120-280 ms with short gaps. The level given
// is that of the voiced parts.
inline std::vector<float> speech_like(double seconds, std::uint32_t seed, double pitch_hz, double db) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = samples_of(seconds);
  std::vector<float> x(n);
  // Source: band-limited pulse train as a sum of harmonics.
  double phase = 0;
  double f0 = pitch_hz;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 480 == 0) f0 = pitch_hz * (0.85 + 0.3 * u(rng));
    phase += 2.0 * std::numbers::pi * f0 / kRate;
    if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
    double s = 0;
    for (int h = 1; h * f0 < 4000.0; ++h) s += std::sin(h * phase) / h;
    x[i] = static_cast<float>(s + 0.05 * (u(rng) - 0.5));
  }
  // Formants, changing per syllable.
  struct Biquad {
    double b0 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    void band(double f, double q) {
      const double w = 2.0 * std::numbers::pi * f / kRate, al = std::sin(w) / (2.0 * q), a0 = 1.0 + al;
      b0 = al / a0, b2 = -al / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - al) / a0;
    }
    double run(double in) {
      const double y = b0 * in + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1, x1 = in, y2 = y1, y1 = y;
      return y;
    }
  };
  Biquad f1, f2, f3;
  std::vector<float> y(n, 0.0f);
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t len = samples_of(0.12 + 0.16 * u(rng));
    const std::size_t gap = samples_of(0.02 + 0.06 * u(rng));
    f1.band(300 + 500 * u(rng), 4);
    f2.band(900 + 1400 * u(rng), 6);
    f3.band(2300 + 800 * u(rng), 8);
    for (std::size_t i = 0; i < len && pos + i < n; ++i) {
      const double env = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(len));
      const double in = x[pos + i];
      y[pos + i] = static_cast<float>(env * (f1.run(in) + 0.6 * f2.run(in) + 0.3 * f3.run(in)));
    }
    pos += len + gap;
  }
  scale_to_db(y, db);
  return y;
}

// Keeps on_ms, silences off_ms, repeating.
inline void gate_bursts(std::vector<float>& x, int on_ms, int off_ms) {
  const std::size_t on = samples_of(on_ms / 1000.0), period = samples_of((on_ms + off_ms) / 1000.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i % period >= on) x[i] = 0.0f;
  }
}

// Speaker-to-microphone path: a bulk delay, then a direct tap and a decaying
// random tail of tail_ms; gain_db is the path's total energy gain.
struct Room {
  std::vector<float> ir;

  static Room make(double delay_ms, double tail_ms, double gain_db, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    Room r;
    const std::size_t delay = samples_of(delay_ms / 1000.0), tail = samples_of(tail_ms / 1000.0);
    r.ir.assign(delay + std::max<std::size_t>(tail, 1), 0.0f);
    r.ir[delay] = 1.0f;
    const double tau = static_cast<double>(tail) / 5.0;
    for (std::size_t i = 1; i < tail; ++i) {
      r.ir[delay + i] = static_cast<float>(0.5 * n(rng) * std::exp(-static_cast<double>(i) / tau));
    }
    double e = 0;
    for (float v : r.ir) e += static_cast<double>(v) * v;
    const double g = std::pow(10.0, gain_db / 20.0) / std::sqrt(e);
    for (float& v : r.ir) v = static_cast<float>(v * g);
    return r;
  }

  // Overlap-add through an FFT: the echo to float precision, and quick enough in the
  // sanitizer build, where a direct sum over a 60 ms tail took most of the echo tests.
  std::vector<float> apply(std::span<const float> x) const {
    std::vector<double> acc(x.size(), 0.0);
    std::size_t first = 0;
    while (first < ir.size() && ir[first] == 0.0f) ++first;
    if (first < ir.size() && first < x.size()) {
      const std::size_t taps = ir.size() - first;
      std::size_t n = 2;
      while (n < 2 * taps) n *= 2;
      const std::size_t block = n - taps + 1;
      std::vector<std::complex<double>> h(n), b(n);
      for (std::size_t k = 0; k < taps; ++k) h[k] = ir[first + k];
      fft(h, false);
      for (std::size_t start = 0; start + first < x.size(); start += block) {
        std::fill(b.begin(), b.end(), 0.0);
        for (std::size_t i = 0; i < block && start + i < x.size(); ++i) b[i] = x[start + i];
        fft(b, false);
        for (std::size_t i = 0; i < n; ++i) b[i] *= h[i];
        fft(b, true);
        for (std::size_t i = 0; i < n && start + first + i < x.size(); ++i) {
          acc[start + first + i] += b[i].real() / static_cast<double>(n);
        }
      }
    }
    return {acc.begin(), acc.end()};
  }

 private:
  // In-place radix-2 transform; a.size() is a power of two. The inverse is unscaled.
  static void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
      std::size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len *= 2) {
      const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(len);
      const std::complex<double> step(std::cos(angle), std::sin(angle));
      for (std::size_t i = 0; i < n; i += len) {
        std::complex<double> w(1.0);
        for (std::size_t k = 0; k < len / 2; ++k) {
          const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
          w *= step;
        }
      }
    }
  }
};

inline std::vector<float> mix(std::span<const float> a, std::span<const float> b) {
  std::vector<float> y(a.begin(), a.end());
  for (std::size_t i = 0; i < y.size() && i < b.size(); ++i) y[i] += b[i];
  return y;
}

}  // namespace zelko::audio::testing

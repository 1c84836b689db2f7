/*
 * Computes the samples of the synthetic sources at 48 kHz, after synthetic_feed has turned an
 * AudioSource into the matching generator and its description. Each generator keeps its position
 * in its own fields, so successive fill calls join without a gap whatever the frame length. The
 * echo also needs the output handed back: fill reads the delay line, then played overwrites what
 * was read and moves on. Nothing here locks, so a feed belongs to one thread at a time.
 */
#include "audio/input_feed.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zelko::audio::feed {

namespace {

constexpr float kPi = 3.14159265f;

// Linear congruential step modulo 2^64. Callers shift down to the top 24 bits, because the low
// bits of such a generator repeat after short periods.
std::uint64_t step(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state;
}
// A uniform number in [0, 1).
float uniform(std::uint64_t& state) { return static_cast<float>(step(state) >> 40) / 16777216.0f; }

// Converting an out-of-range float to an integer is undefined, so both ends are cut first; the
// negated test also sends NaN to 0.
std::uint32_t samples_of(float seconds_times_rate) {
  if (!(seconds_times_rate > 0.0f)) return 0;
  if (seconds_times_rate >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(seconds_times_rate);
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

std::string shortest(float v) { return fmt::format("{}", v); }

Talker::Talker(float frequency_hz, bool voiced_wave) : voiced(voiced_wave) {
  const float inc = finite_or_zero(frequency_hz) * kTwoPi / 48000.0f;
  increment = base_increment = target_increment = inc;
}

void Talker::fill(std::span<float> frame) {
  for (float& out : frame) {
    // The initial state is a pause with nothing left, so the first sample starts a talking
    // segment. Talking lasts 0.6 to 2.5 s, pauses 0.2 to 1.2 s.
    if (segment_left > 0) {
      --segment_left;
    } else {
      const float u = uniform(gen_a);
      talking = !talking;
      const std::uint32_t length =
          talking ? samples_of((1.9f * u + 0.6f) * 48000.0f) : samples_of((u + 0.2f) * 48000.0f);
      syllable_left = 0;
      // The current sample is already the segment's first, hence one less.
      segment_left = length == 0 ? 0 : length - 1;
    }
    float amplitude = 0.0f;
    if (talking) {
      if (syllable_left == 0) {
        // At least 1, since the length is a divisor below and the count is decremented at once.
        syllable_length = std::max<std::uint32_t>(samples_of((0.15f * uniform(gen_a) + 0.1f) * 48000.0f), 1);
        syllable_left = syllable_length;
        syllable_peak = 8.0f * uniform(gen_a) - 21.0f;
        syllable_floor = syllable_peak - (9.0f * uniform(gen_a) + 6.0f);
        target_increment = (0.3f * uniform(gen_a) + 0.85f) * base_increment;
      }
      --syllable_left;
      const float r = 1.0f - static_cast<float>(syllable_left) / static_cast<float>(syllable_length);
      // Rises over the first fifth, holds, then falls over the last third. The mix is in decibels,
      // so a syllable ends at its floor: peak -15 and floor -25 give 0.178 and 0.056.
      const float e = r < 0.2f ? r / 0.2f : r < 0.67f ? 1.0f : (1.0f - r) / 0.33f;
      amplitude = std::pow(10.0f, (syllable_floor + (syllable_peak - syllable_floor) * e) / 20.0f);
    }
    float sample;
    if (voiced) {
      increment += (target_increment - increment) * 0.001f;
      // Noise draws from gen_b, leaving the segment and syllable timing from gen_a the same for
      // both waves.
      const float n = static_cast<float>(step(gen_b) >> 40) / 8388608.0f - 1.0f;
      wave = 0.55f * wave + 0.45f * (phase / kPi - 1.0f + 0.05f * n);
      sample = amplitude * wave * 1.25f;
    } else {
      sample = amplitude * std::sin(phase);
    }
    out = talking ? sample : 0.0f;
    phase += increment;
    if (phase > kTwoPi) phase -= kTwoPi;
  }
}

Tone::Tone(float f) : frequency(finite_or_zero(f)) {}

void Tone::fill(std::span<float> frame) {
  const float inc = frequency * kTwoPi / 48000.0f;
  for (float& s : frame) {
    s = 0.25f * std::sin(phase);
    phase += inc;
    if (phase > kTwoPi) phase -= kTwoPi;
  }
}

void Recorded::fill(std::span<float> frame) {
  if (!samples || samples->empty()) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    return;
  }
  const auto& s = *samples;
  for (float& out : frame) {
    if (cursor >= s.size()) cursor = 0;
    out = s[cursor++];
  }
}

// 48 samples per millisecond; the 10 ms minimum equals one kFrame. The sign of the attenuation is
// ignored, so the echo is never louder than the output: 6 and -6 both give about 0.5.
EchoBack::EchoBack(std::uint32_t delay_ms, float attenuation_db, bool silent_output)
    : delay(static_cast<std::size_t>(std::max<std::uint32_t>(delay_ms, 10)) * 48, 0.0f),
      gain(std::pow(10.0f, -std::fabs(finite_or_zero(attenuation_db)) / 20.0f)),
      silent(silent_output) {}

// Leaves the cursor alone; call it before played for the same frame, while the oldest samples are
// still there.
void EchoBack::fill(std::span<float> frame) const {
  const std::size_t n = delay.size();
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = delay[(cursor + i) % n] * gain;
}

void EchoBack::played(std::span<float> frame) {
  const std::size_t n = delay.size();
  for (std::size_t i = 0; i < frame.size(); ++i) delay[(cursor + i) % n] = frame[i];
  cursor = (cursor + frame.size()) % n;
  // Muted only after being stored, so the echo still carries the sound.
  if (silent) std::fill(frame.begin(), frame.end(), 0.0f);
}

SyntheticFeed synthetic_feed(const AudioSource& source, std::shared_ptr<const std::vector<float>> recorded) {
  struct Visit {
    // A reference, so that the const call operator can still move the pointer out.
    std::shared_ptr<const std::vector<float>>& recorded;
    SyntheticFeed operator()(const AudioSource::Microphone&) const { return {Silence{}, "microphone"}; }
    SyntheticFeed operator()(const AudioSource::Tone& t) const {
      return {Tone(t.frequency_hz), fmt::format("tone {} Hz", shortest(t.frequency_hz))};
    }
    SyntheticFeed operator()(const AudioSource::Talk& t) const {
      return {Talker(t.frequency_hz, false), fmt::format("speech-like tone {} Hz", shortest(t.frequency_hz))};
    }
    SyntheticFeed operator()(const AudioSource::Voice& t) const {
      return {Talker(t.frequency_hz, true), fmt::format("speech-like voice {} Hz", shortest(t.frequency_hz))};
    }
    SyntheticFeed operator()(const AudioSource::EchoBack& e) const {
      return {EchoBack(e.delay_ms, e.attenuation_db, e.silent),
              fmt::format("echo of our output, {} ms, -{} dB", e.delay_ms,
                          shortest(std::fabs(e.attenuation_db)))};
    }
    SyntheticFeed operator()(const AudioSource::Recorded&) const {
      if (!recorded || recorded->empty()) return {Silence{}, "recorded talker"};
      return {Recorded{std::move(recorded), 0}, "recorded talker"};
    }
    SyntheticFeed operator()(const AudioSource::Silence&) const {
      return {Silence{}, "none (speakers only)"};
    }
  };
  return std::visit(Visit{recorded}, source.value);
}

}  // namespace zelko::audio::feed

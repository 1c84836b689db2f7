#pragma once
// What the pipeline thread takes its microphone frames from: the capture ring,
// or one of the synthetic sources (tone, talker, recorded talker, an echo of
// our own output, silence).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/config.hpp"
#include "base/spsc_ring.hpp"

namespace zelko::audio::feed {

inline constexpr std::size_t kFrame = 480;
inline constexpr float kTwoPi = 6.2831855f;

// A synthetic talker: bursts of syllables between pauses, either a plain
// sine or a buzzy voiced wave, deterministic from fixed seeds.
struct Talker {
  std::uint64_t gen_a = 1592621596;
  std::uint64_t gen_b = 190731757;
  float increment = 0.0f;
  float phase = 0.0f;
  std::uint32_t segment_left = 0;
  std::uint32_t syllable_length = 1;
  std::uint32_t syllable_left = 0;
  float syllable_peak = -17.0f;
  float syllable_floor = -27.0f;
  float base_increment = 0.0f;
  float target_increment = 0.0f;
  float wave = 0.0f;
  bool talking = false;
  bool voiced = false;

  Talker(float frequency_hz, bool voiced_wave);
  void fill(std::span<float> frame);
};

struct Microphone {
  RingConsumer<float> ring;
};
struct Tone {
  float frequency = 0.0f;
  float phase = 0.0f;
  // A frequency that is not finite plays silence.
  explicit Tone(float f);
  void fill(std::span<float> frame);
};
struct Silence {};
struct Recorded {
  std::shared_ptr<const std::vector<float>> samples;
  std::size_t cursor = 0;
  void fill(std::span<float> frame);
};
struct EchoBack {
  std::vector<float> delay;
  std::size_t cursor = 0;
  float gain = 1.0f;
  bool silent = false;
  // Delay at least 10 ms; a gain that is not finite becomes 0.
  EchoBack(std::uint32_t delay_ms, float attenuation_db, bool silent_output);
  void fill(std::span<float> frame) const;
  // Remembers what was played; the sample returns delay.size() samples later.
  void played(std::span<float> frame);
};

using InputFeed = std::variant<Microphone, Tone, Talker, Silence, Recorded, EchoBack>;

// The feed of a synthetic source with its description ("tone 440 Hz", ...).
// Recorded takes the handed-over samples (Silence when none).
struct SyntheticFeed {
  InputFeed feed;
  std::string description;
};
SyntheticFeed synthetic_feed(const AudioSource& source, std::shared_ptr<const std::vector<float>> recorded);

// Shortest decimal form of a number (440 for 440.0).
std::string shortest(float v);

}  // namespace zelko::audio::feed

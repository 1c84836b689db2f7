#pragma once
// Short notification tones mixed into the output.
#include <cstdint>
#include <span>

#include "audio/config.hpp"

namespace zelko::audio::cues {

struct Tone {
  float frequency_hz;
  float start_ms;
  float duration_ms;
};

// A cue's tones and the gain they play at.
struct CueTones {
  float gain;
  std::span<const Tone> tones;
};

CueTones cue_tones(SoundCue cue);
// The largest start + duration of the cue's tones.
std::uint32_t length_ms(SoundCue cue);
// While deafened only these cues play.
bool plays_while_deafened(SoundCue cue);

class CuePlayer {
 public:
  // Replaces any cue in progress.
  void start(SoundCue cue);
  // Clamped to [0, 1]; not finite: 0.
  void set_level(float level);
  float level() const { return level_; }
  bool active() const { return position_ < length_; }
  // Adds the cue's next samples into frame.
  void mix_into(std::span<float> frame);

 private:
  std::span<const Tone> tones_;
  float gain_ = 1.0f;
  std::uint32_t position_ = 0;
  std::uint32_t length_ = 0;
  float level_ = 1.0f;
};

}  // namespace zelko::audio::cues

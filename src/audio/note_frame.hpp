#pragma once
// One step of the voice-note recorder: encode a processed microphone frame,
// append it to the Ogg Opus stream, keep its peak for the waveform and report
// the level every fifth frame.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "audio/ogg_opus.hpp"
#include "audio/opus_codec.hpp"

namespace zelko::audio::clip {

struct NoteRecording {
  opus::Encoder encoder;
  ogg::OggOpusWriter writer;
  std::uint64_t samples = 0;
  std::vector<float> peaks;
  float running_max = 0.0f;
};

// Receives the level in dB of the last five frames' peak (floored at 1e-6: -120 dB).
using LevelNotice = std::function<void(float level_db)>;

// The error's text is the recorder's ("opus: ..." or "opus packet larger than 512 bytes").
Result<void> encode_note_frame(NoteRecording& note, std::span<const float> frame, const LevelNotice& notice);

}  // namespace zelko::audio::clip

#pragma once
// WAV files: a tolerant reader of 16-bit PCM and 32-bit float RIFF/WAVE data,
// a loader to one channel, and a writer of 16-bit mono files.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_error.hpp"

namespace zelko::audio::wav {

struct WavData {
  std::uint32_t rate = 0;
  std::vector<std::vector<float>> channels;
};

struct MonoWav {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

// The reader's and loader's errors (audio kinds NotWave, MissingChunk, Unsupported).
Error not_wave();                          // "not a RIFF/WAVE file"
Error missing_chunk();                     // "no fmt or data chunk"
Error unsupported(std::string_view what);  // "unsupported format: {}"

Result<WavData> read(std::span<const std::uint8_t> bytes);
// Stereo is averaged; more channels are refused.
Result<MonoWav> load_mono(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kHeaderBytes = 44;
// The header of a 16-bit PCM file, written into the kHeaderBytes at `at`;
// sizes past what it can hold are saturated rather than wrapped.
void store_header(std::uint8_t* at, std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes);
// A whole 16-bit mono file.
std::vector<std::uint8_t> write_mono16(std::span<const float> samples, std::uint32_t rate);
// One sample as stored: clamped, scaled by 32767, rounded half away from zero; NaN is 0.
std::int16_t to_i16(float x);
// Rewrites the two size fields of a file (an open, seekable descriptor) that
// begins with a 16-bit mono header, once its data size is known.
zelko::Result<void> finalize(std::uint32_t data_size, int fd);

}  // namespace zelko::audio::wav

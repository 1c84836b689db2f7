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

// What a fmt chunk says; its byte rate and block alignment are not used.
struct Format {
  std::uint16_t tag = 0;  // the extensible format's sub-format in its place
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

// The reader's and loader's errors (audio kinds NotWave, MissingChunk, ShortFormat, Unsupported).
Error not_wave();                                            // "not a RIFF/WAVE file"
Error missing_chunk();                                       // "no fmt or data chunk"
Error short_format(std::uint32_t size, std::uint32_t need);  // "fmt chunk too short: {} bytes, {} needed"
Error unsupported(std::string_view what);                    // "unsupported format: {}"

// The body bytes a fmt chunk's fields take, the extensible format's sub-format included.
inline constexpr std::size_t kFormatFields = 26;
// A fmt chunk whose body declares `size` bytes, of which `body` (at most kFormatFields of
// them) lie in the input: read within that size, so a short chunk is refused rather than
// read on into the next chunk; a body the input cuts short is a missing chunk.
Result<Format> parse_format(std::span<const std::uint8_t> body, std::uint32_t size);
// Unsupported for a channel count of 0 or above 8, or samples other than 16-bit PCM and
// 32-bit float.
Result<void> check_format(const Format& f);
// The samples of a checked format, full scale at +-1: `bytes` holds out.size() of them.
void decode_samples(const Format& f, std::span<const std::uint8_t> bytes, std::span<float> out);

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

/*
 * Reads a WAV file from a ByteSource in pieces instead of from memory. read_header comes first and
 * leaves the source at the first sample byte; MonoReader::open then turns the declared size into a
 * frame count, and each read takes the next block from there. The reader keeps a pointer to the
 * source, which must outlive it and must not be repositioned between reads.
 */
#include "audio/wav_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace zelko::audio::wav {

namespace {

bool is(const std::uint8_t* at, const char* four) { return std::memcmp(at, four, 4) == 0; }

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// A data chunk seen before any fmt chunk.
struct EarlyData {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

Result<StreamHeader> checked(const Format& format, std::uint32_t data_bytes) {
  if (auto ok = check_format(format); !ok) return std::unexpected(ok.error());
  return StreamHeader{format, data_bytes};
}

constexpr std::size_t kBlockFrames = 8192;

}  // namespace

Result<StreamHeader> read_header(ByteSource& in) {
  std::uint8_t riff[12];
  auto got = in.read(riff);
  if (!got) return std::unexpected(got.error());
  if (*got < sizeof riff || !is(riff, "RIFF") || !is(riff + 8, "WAVE")) return std::unexpected(not_wave());

  std::uint64_t pos = sizeof riff;
  std::optional<Format> format;
  std::optional<EarlyData> early;
  for (;;) {
    std::uint8_t head[8];
    auto h = in.read(head);
    if (!h) return std::unexpected(h.error());
    // Too few bytes for another chunk header end the walk without an error; what was found so far
    // decides the result.
    if (*h < sizeof head) break;
    pos += sizeof head;
    const std::uint32_t size = le32(head + 4);
    std::uint64_t rest = static_cast<std::uint64_t>(size) + (size & 1u);
    if (is(head, "fmt ")) {
      std::uint8_t body[kFormatFields];
      auto b = in.read(std::span(body, std::min<std::size_t>(size, kFormatFields)));
      if (!b) return std::unexpected(b.error());
      auto f = parse_format(std::span(body, *b), size);
      if (!f) return std::unexpected(f.error());
      format = *f;
      pos += *b;
      // What is left covers fields past the 26 that are used and the pad byte: a size of 40 leaves
      // 14 to skip, a size of 17 leaves 1.
      rest -= *b;
    } else if (is(head, "data")) {
      if (format) return checked(*format, size);
      // Only remembered for now. A later data chunk that follows a fmt chunk wins; this offset is
      // used only if the input ends without one.
      early = EarlyData{pos, size};
    }
    if (auto s = in.skip(rest); !s) return std::unexpected(s.error());
    pos += rest;
  }
  if (!format || !early) return std::unexpected(missing_chunk());
  if (!in.seek(early->offset))
    return std::unexpected(
        unsupported("the data chunk comes before the fmt chunk in a file that cannot seek"));
  return checked(*format, early->size);
}

Result<MonoReader> MonoReader::open(ByteSource& in, const StreamHeader& header, std::uint64_t max_frames) {
  const Format& f = header.format;
  if (auto ok = check_format(f); !ok) return std::unexpected(ok.error());
  if (f.channels > 2) return std::unexpected(unsupported(fmt::format("{} channels", f.channels)));
  // The format check above rules out a zero here. For 16-bit stereo a frame is 4 bytes, so 1003
  // declared bytes make 250 frames and the last 3 are not read.
  const std::size_t frame_bytes = static_cast<std::size_t>(f.channels) * (f.bits / 8u);
  return MonoReader(in, f, std::min<std::uint64_t>(header.data_bytes / frame_bytes, max_frames));
}

MonoReader::MonoReader(ByteSource& in, const Format& format, std::uint64_t frames)
    : in_(&in),
      format_(format),
      frame_bytes_(static_cast<std::size_t>(format.channels) * (format.bits / 8u)),
      frames_left_(frames) {}

Result<std::size_t> MonoReader::read(std::span<float> out) {
  // The block limit bounds both buffers whatever size the caller asks for, so a call can return
  // fewer samples than requested before the end. Callers must loop until they get 0.
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), kBlockFrames, frames_left_}));
  if (want == 0) return 0;
  bytes_.resize(want * frame_bytes_);
  auto got = in_->read(bytes_);
  if (!got) return std::unexpected(got.error());
  const std::size_t frames = *got / frame_bytes_;
  // A short read is the end of the input; a part of a frame there is dropped.
  frames_left_ = *got < bytes_.size() ? 0 : frames_left_ - frames;
  frames_read_ += frames;
  const auto bytes = std::span(bytes_).first(frames * frame_bytes_);
  if (format_.channels == 1) {
    decode_samples(format_, bytes, out.first(frames));
    return frames;
  }
  // Stereo is decoded here first because it needs two samples for each one in `out`.
  samples_.resize(2 * frames);
  decode_samples(format_, bytes, samples_);
  for (std::size_t i = 0; i < frames; ++i) out[i] = (samples_[2 * i] + samples_[2 * i + 1]) * 0.5f;
  return frames;
}

}  // namespace zelko::audio::wav

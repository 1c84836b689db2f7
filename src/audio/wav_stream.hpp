#pragma once
// A WAV file read as it comes (a file too large to hold, a pipe): the header
// first, then the samples of one channel a block at a time, no further than the
// data chunk declares and the caller asks.
#include <cstdint>
#include <span>
#include <vector>

#include "audio/wav.hpp"

namespace zelko::audio::wav {

// Where the bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out`, or fewer bytes at the end of the input (none past it).
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Passes over n bytes, or up to the end of the input.
  virtual Result<void> skip(std::uint64_t n) = 0;
  // Goes back to `offset` from the start; false where the input cannot.
  virtual bool seek(std::uint64_t offset) = 0;
};

// The chunks before the samples.
struct StreamHeader {
  Format format;
  std::uint32_t data_bytes = 0;  // as declared: the input may end sooner
};

// Walks the chunks up to the first data chunk that has a fmt chunk before it,
// and leaves the source at its first byte. The same rules and errors as `read`,
// but the walk ends at the data: what follows it is never read. A data chunk
// before the fmt chunk is gone back to where the source can, and refused where
// it cannot.
Result<StreamHeader> read_header(ByteSource& in);

// The samples after `read_header`, one channel (stereo averaged, as load_mono
// does), whole frames only.
class MonoReader {
 public:
  // Unsupported for more than two channels. At most `max_frames` are read.
  static Result<MonoReader> open(ByteSource& in, const StreamHeader& header, std::uint64_t max_frames);

  // Up to out.size() samples; none at the end of the data, the input or `max_frames`.
  Result<std::size_t> read(std::span<float> out);
  std::uint64_t frames_read() const { return frames_read_; }
  // At most what is still to come (the input may end sooner).
  std::uint64_t frames_left() const { return frames_left_; }

 private:
  MonoReader(ByteSource& in, const Format& format, std::uint64_t frames);

  ByteSource* in_;
  Format format_;
  std::size_t frame_bytes_;
  std::uint64_t frames_left_;
  std::uint64_t frames_read_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::vector<float> samples_;
};

}  // namespace zelko::audio::wav

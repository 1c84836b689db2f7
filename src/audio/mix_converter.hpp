#pragma once
// The wav-in talker at 48 kHz, converted a block at a time as the file is read:
// only the converted samples are held, never the file's own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/resampler.hpp"

namespace zelko::audio::harness {

class MixConverter {
 public:
  // "the file has no samples" for rate 0, "cannot convert {} Hz: {}" for a rate the
  // converter cannot take.
  static Result<MixConverter> create(std::uint32_t rate, float gain_db);

  // Room for the samples expected at the end, so they are not moved as they grow.
  void reserve(std::size_t samples) { out_.reserve(samples); }

  // "resampling: {}" when the converter fails.
  Result<void> push(std::span<const float> samples);
  // n * 48000 / rate samples for the n pushed, with the gain applied (limited to +-1 unless
  // it is exactly 1); "the file has no samples" when none were pushed, or "resampling: {}".
  Result<std::vector<float>> finish() &&;

 private:
  MixConverter(std::uint32_t rate, float gain, std::optional<resample::Resampler> rs);
  // Moves what the resampler has made into the samples, up to `up_to` of them.
  void take(std::uint64_t up_to);

  std::uint32_t rate_;
  float gain_;
  std::optional<resample::Resampler> rs_;
  std::uint64_t pushed_ = 0;
  std::vector<float> out_;
};

// The same for samples held whole.
Result<std::vector<float>> mix_file(std::vector<float> samples, std::uint32_t rate, float gain_db);

}  // namespace zelko::audio::harness

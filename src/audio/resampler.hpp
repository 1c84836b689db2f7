#pragma once
// Streaming mono resampler over libsamplerate: push any amount, take out what
// the caller needs. Input goes through in fixed chunks of 10 ms (at least 32
// samples); an adjustable resampler lets its ratio move within 1 %.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_error.hpp"

struct SRC_STATE_tag;

namespace zelko::audio::resample {

struct SrcDeleter {
  void operator()(SRC_STATE_tag* s) const;
};

// A first-in first-out sample queue that allocates only when it must grow.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity = 0) : buf_(capacity) {}
  std::size_t size() const { return size_; }
  void push(std::span<const float> samples);
  // Moves min(n, size) samples into dst.
  std::size_t pop(std::span<float> dst);

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class Resampler {
 public:
  // No resampler when the rates are equal; the ratio cannot change. Errors
  // carry the converter's own text.
  static Result<std::optional<Resampler>> create(std::uint32_t in_rate, std::uint32_t out_rate);
  // Always a resampler, with a ratio that may move within 1 %.
  static Result<Resampler> create_adjustable(std::uint32_t in_rate, std::uint32_t out_rate);

  // Queues samples and converts every whole chunk. On failure the chunk being
  // converted is lost; what was converted before stays queued.
  Result<void> process(std::span<const float> samples);
  // Takes exactly n samples when at least n are queued (and n > 0).
  bool pop_exact(std::span<float> dst, std::size_t n);
  std::size_t pop_up_to(std::span<float> dst, std::size_t n);
  // r clamped to [1/1.01, 1.01] times the nominal ratio; returns true when refused.
  bool set_ratio_relative(double r);

  std::size_t queued() const { return output_.size(); }
  std::size_t chunk() const { return chunk_; }
  double ratio() const { return ratio_; }
  double nominal_ratio() const { return nominal_; }

 private:
  Resampler(std::uint32_t in_rate, std::uint32_t out_rate, double limit,
            std::unique_ptr<SRC_STATE_tag, SrcDeleter> s);
  static Result<Resampler> make(std::uint32_t in_rate, std::uint32_t out_rate, double limit);

  std::unique_ptr<SRC_STATE_tag, SrcDeleter> state_;
  double nominal_;
  double ratio_;
  double limit_;
  std::size_t chunk_;
  SampleQueue input_;
  std::vector<float> in_buf_;
  std::vector<float> out_buf_;
  SampleQueue output_;
};

}  // namespace zelko::audio::resample

#pragma once
// Noise suppressor for 480-sample frames at 48 kHz that also tells how likely
// the frame holds voice. Samples are float scaled to 16-bit range (±32768).
// Built on speexdsp's preprocessor (denoising and its speech probability only).
#include <memory>
#include <span>

namespace zelko::audio::denoise {

inline constexpr int kFrame = 480;

class NoiseSuppressor {
 public:
  NoiseSuppressor();
  NoiseSuppressor(NoiseSuppressor&&) noexcept = default;
  NoiseSuppressor& operator=(NoiseSuppressor&&) noexcept = default;
  ~NoiseSuppressor();

  // in and out: 480 samples each (they may be the same frame). Returns the voice
  // probability in [0, 1]; a frame of the wrong size passes through with 0.
  // Steady noise reads as voice for about the first 0.8 s, while it is learned.
  float process(std::span<const float> in, std::span<float> out);

 private:
  struct Deleter {
    void operator()(void* state) const;
  };
  std::unique_ptr<void, Deleter> state_;
};

}  // namespace zelko::audio::denoise

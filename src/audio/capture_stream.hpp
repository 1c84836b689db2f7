#pragma once
// The microphone stream: every device buffer downmixed to mono float at the
// device's rate, pushed into the capture ring for the pipeline thread, with
// timing and health counters. Resampling happens on the pipeline thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/device_backend.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/wake_slot.hpp"
#include "base/spsc_ring.hpp"

namespace zelko::audio::device {

inline constexpr std::size_t kScratchFrames = 4800;

// 250 ms of samples at the rate, computed in single precision.
std::size_t ring_capacity(std::uint32_t rate);

struct CaptureState {
  std::vector<float> scratch = std::vector<float>(kScratchFrames, 0.0f);
  std::optional<std::chrono::steady_clock::time_point> previous;
  std::shared_ptr<PipelineStats> stats;
  RingProducer<float> ring;
  std::shared_ptr<PipelineWakeSlot> wake;
  std::uint64_t channels = 1;
  float channel_factor = 1.0f;

  CaptureState(std::shared_ptr<PipelineStats> s, RingProducer<float> r, std::shared_ptr<PipelineWakeSlot> w,
               std::uint16_t ch);
};

// One sample of a device format as float.
inline float sample_to_float(float x) { return x; }
inline float sample_to_float(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float sample_to_float(std::int32_t x) {
  return static_cast<float>(static_cast<double>(x) * (1.0 / 2147483648.0));
}
inline float sample_to_float(std::uint8_t x) { return (static_cast<float>(x) - 128.0f) * (1.0f / 128.0f); }
inline float sample_to_float(std::uint16_t x) {
  return (static_cast<float>(x) - 32768.0f) * (1.0f / 32768.0f);
}

template <class T>
void on_capture_data(CaptureState& state, std::span<const T> data);
extern template void on_capture_data<float>(CaptureState&, std::span<const float>);
extern template void on_capture_data<std::int16_t>(CaptureState&, std::span<const std::int16_t>);
extern template void on_capture_data<std::int32_t>(CaptureState&, std::span<const std::int32_t>);
extern template void on_capture_data<std::uint8_t>(CaptureState&, std::span<const std::uint8_t>);
extern template void on_capture_data<std::uint16_t>(CaptureState&, std::span<const std::uint16_t>);

void on_input_error(PipelineStats& stats, const Error& error);

struct CaptureStream {
  std::unique_ptr<Stream> stream;
  RingConsumer<float> ring;
  std::uint32_t rate = 0;
};

// Tries 48 kHz and then the native rate, each with a 100 ms buffer and then
// the default one (the default only when ZELKO_NO_CAPTURE_HEADROOM is "1").
// The stream comes back built, not started.
AudioResult<CaptureStream> open_input(Backend& backend, const Device& device, const StreamConfig& config,
                                      std::shared_ptr<PipelineStats> stats,
                                      std::shared_ptr<PipelineWakeSlot> wake);

}  // namespace zelko::audio::device

#pragma once
// The speaker stream: takes mono float samples at the device's rate from the
// output ring, fades out smoothly when the ring runs dry, copies each sample
// to every channel and converts it to the device's format.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/capture_stream.hpp"
#include "audio/device_backend.hpp"
#include "audio/pipeline_stats.hpp"
#include "base/spsc_ring.hpp"

namespace zelko::audio::device {

struct RenderState {
  std::vector<float> scratch = std::vector<float>(kScratchFrames, 0.0f);
  std::shared_ptr<PipelineStats> stats;
  RingConsumer<float> ring;
  std::uint64_t channels = 1;
  float last_sample = 0.0f;
  // Set when the pipeline makes frames as the speakers take them (a synthetic
  // feed): every callback wakes it, so it never polls the ring.
  std::shared_ptr<PipelineWakeSlot> wake;

  RenderState(std::shared_ptr<PipelineStats> s, RingConsumer<float> r, std::uint16_t ch,
              std::shared_ptr<PipelineWakeSlot> w = nullptr)
      : stats(std::move(s)),
        ring(std::move(r)),
        channels(std::max<std::uint64_t>(ch, 1)),
        wake(std::move(w)) {}
};

// One float as a device sample: clamped and truncated toward zero; NaN is silence.
template <class T>
T float_to_sample(float x);

template <class T>
void on_render_data(RenderState& state, std::span<T> out);
extern template void on_render_data<float>(RenderState&, std::span<float>);
extern template void on_render_data<std::int16_t>(RenderState&, std::span<std::int16_t>);
extern template void on_render_data<std::int32_t>(RenderState&, std::span<std::int32_t>);
extern template void on_render_data<std::uint8_t>(RenderState&, std::span<std::uint8_t>);
extern template void on_render_data<std::uint16_t>(RenderState&, std::span<std::uint16_t>);

void on_output_error(PipelineStats& stats, const Error& error);

struct PlaybackStream {
  std::unique_ptr<Stream> stream;
  RingProducer<float> ring;
  std::uint32_t rate = 0;
};

// The zeros an output ring starts with: 60 ms with drift control, else
// prime_frames times 10 ms.
std::size_t priming_samples(std::uint32_t rate, bool drift_control, std::uint64_t prime_frames);

// Tries 48 kHz and then the native rate with the default buffer. Built, not
// started. wake: the pipeline's, for a feed paced by the speakers; else none.
AudioResult<PlaybackStream> open_output_stream(Backend& backend, const Device& device,
                                               const StreamConfig& config,
                                               std::shared_ptr<PipelineStats> stats, bool drift_control,
                                               std::uint64_t prime_frames,
                                               std::shared_ptr<PipelineWakeSlot> wake = nullptr);

}  // namespace zelko::audio::device

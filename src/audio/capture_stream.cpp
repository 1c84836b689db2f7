/*
 * Opens the microphone and turns what the device delivers into mono float samples in a ring that
 * the pipeline reads. open_input() tries rates and buffer sizes until the backend accepts one, and
 * gives each try its own ring and CaptureState. From then on the device's callback runs
 * on_capture_data(), which mixes, stores and wakes the pipeline, while on_input_error() handles
 * trouble with the stream. Both report through the shared stats.
 */
#include "audio/capture_stream.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.hpp"

namespace zelko::audio::device {

namespace {

constexpr std::string_view kTarget = "zelko_client::audio::device";

std::uint64_t micros_between(std::chrono::steady_clock::time_point earlier,
                             std::chrono::steady_clock::time_point later) {
  // Times out of order give 0, since a negative count would become a huge unsigned one.
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(later - earlier).count());
}

template <class T>
DataCallback capture_callback(std::shared_ptr<CaptureState> state) {
  // The callback owns the state through its shared pointer, so ring, scratch and wake slot last as
  // long as the stream keeps the callback.
  return [state = std::move(state)](std::span<std::byte> bytes) {
    // Device buffers are aligned for their sample type.
    const std::span<const T> samples(reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T));
    on_capture_data<T>(*state, samples);
  };
}

// The sample type is settled once, when the stream is opened, so the callback itself has no format
// switch. A format not listed gives nullopt, which open_input() reports as an error.
std::optional<DataCallback> callback_for(SampleFormat format, std::shared_ptr<CaptureState> state) {
  switch (format) {
    case SampleFormat::F32:
      return capture_callback<float>(std::move(state));
    case SampleFormat::I16:
      return capture_callback<std::int16_t>(std::move(state));
    case SampleFormat::I32:
      return capture_callback<std::int32_t>(std::move(state));
    case SampleFormat::U8:
      return capture_callback<std::uint8_t>(std::move(state));
    case SampleFormat::U16:
      return capture_callback<std::uint16_t>(std::move(state));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::size_t ring_capacity(std::uint32_t rate) {
  // A quarter of a second of mono samples: 12000 at 48000, 11025 at 44100.
  return static_cast<std::size_t>(static_cast<float>(rate) * 0.25f);
}

// A channel count of 0 is raised to 1 so the factor never divides by zero. channel_factor reads
// the member channels, which must therefore be declared before it.
CaptureState::CaptureState(std::shared_ptr<PipelineStats> s, RingProducer<float> r,
                           std::shared_ptr<PipelineWakeSlot> w, std::uint16_t ch)
    : stats(std::move(s)),
      ring(std::move(r)),
      wake(std::move(w)),
      channels(std::max<std::uint64_t>(ch, 1)),
      channel_factor(1.0f / static_cast<float>(channels)) {}

template <class T>
void on_capture_data(CaptureState& state, std::span<const T> data) {
  PipelineStats& stats = *state.stats;
  add(stats.capture_callbacks);
  const auto now = std::chrono::steady_clock::now();
  // The first callback has nothing to measure from and records no gap.
  if (state.previous) {
    const std::uint64_t gap = micros_between(*state.previous, now);
    atomic_max(stats.capture_gap_us, gap);
    atomic_max(stats.max_capture_gap_us, gap);
  }
  state.previous = now;

  const std::size_t channels = state.channels;
  // A whole multiple of the channel count, so no frame is split between chunks and each chunk's
  // mono result fits the scratch buffer.
  const std::size_t chunk_samples = kScratchFrames * channels;
  for (std::size_t pos = 0; pos < data.size(); pos += chunk_samples) {
    const auto chunk = data.subspan(pos, std::min(chunk_samples, data.size() - pos));
    // Rounds down, so an incomplete frame at the end of the data is dropped.
    const std::size_t frames = chunk.size() / channels;
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += sample_to_float(chunk[i * channels + c]);
      // Averaging, not summing, keeps the mix in range: 0.5 and 0.1 in stereo give 0.3.
      state.scratch[i] = sum * state.channel_factor;
    }
    const std::size_t stored = state.ring.push_slice(std::span<const float>(state.scratch.data(), frames));
    // Samples that do not fit are lost. The count goes up once for each chunk cut short, not once
    // per sample.
    if (stored < frames) add(stats.overruns);
  }
  // One wake after the last chunk, when all the samples of this callback are in the ring.
  if (state.wake) state.wake->wake();
}

// The template's body is in this file, so other files can link only to the types listed here. They
// match the formats in callback_for().
template void on_capture_data<float>(CaptureState&, std::span<const float>);
template void on_capture_data<std::int16_t>(CaptureState&, std::span<const std::int16_t>);
template void on_capture_data<std::int32_t>(CaptureState&, std::span<const std::int32_t>);
template void on_capture_data<std::uint8_t>(CaptureState&, std::span<const std::uint8_t>);
template void on_capture_data<std::uint16_t>(CaptureState&, std::span<const std::uint16_t>);

void on_input_error(PipelineStats& stats, const Error& error) {
  add(stats.stream_errors);
  const ErrorKind kind = stream_error_kind(error);
  // An xrun is counted but not logged, as the stream goes on. Other errors are logged, and
  // device_lost is set only for kinds that end the stream.
  if (kind == ErrorKind::Xrun) {
    add(stats.capture_xruns);
    return;
  }
  if (ends_stream(kind)) stats.device_lost.store(1, std::memory_order_relaxed);
  ZLOG_ERROR(kTarget, "input stream error", log::field("error", error.text()),
             log::field("kind", kind_name(kind)));
}

AudioResult<CaptureStream> open_input(Backend& backend, const Device& device, const StreamConfig& config,
                                      std::shared_ptr<PipelineStats> stats,
                                      std::shared_ptr<PipelineWakeSlot> wake) {
  const char* headroom_switch = std::getenv("ZELKO_NO_CAPTURE_HEADROOM");
  const bool headroom = headroom_switch == nullptr || std::strcmp(headroom_switch, "1") != 0;
  // 48000 comes first because the pipeline works at that rate; the device's own rate is the
  // fallback and is not tried twice when it is the same.
  std::vector<std::uint32_t> rates{48000};
  if (config.rate != 48000) rates.push_back(config.rate);
  std::string last_error;
  for (const std::uint32_t rate : rates) {
    std::vector<BufferChoice> buffers;
    // Asks for 100 ms, 4800 frames at 48000, before falling back to the standard buffer. With two
    // rates that makes up to four tries. The ring holds 250 ms, so one such buffer fits with room
    // to spare.
    if (headroom) buffers.push_back(BufferChoice::fixed(rate * 100 / 1000));
    buffers.push_back(BufferChoice::standard());
    for (const auto& buffer : buffers) {
      // Made anew for each try, because the producer moves into the callback and is gone if the
      // backend refuses the stream.
      auto [producer, consumer] = make_ring<float>(ring_capacity(rate));
      auto state = std::make_shared<CaptureState>(stats, std::move(producer), wake, config.channels);
      auto data = callback_for(config.format, std::move(state));
      // Returns at once, since the format is the same for every rate and buffer and further tries
      // could not help.
      if (!data)
        return std::unexpected(audio_error::device(
            fmt::format("unsupported input sample format {}", format_name(config.format))));
      ErrorCallback on_error = [stats](const Error& e) { on_input_error(*stats, e); };
      const StreamRequest request{config.channels, rate, buffer, config.format};
      auto stream =
          backend.build_stream(device, Direction::Capture, request, std::move(*data), std::move(on_error));
      if (stream) {
        ZLOG_DEBUG(kTarget, "microphone stream open", log::field("rate", rate),
                   log::field("buffer", buffer.text()));
        return CaptureStream{std::move(*stream), std::move(consumer), rate};
      }
      ZLOG_DEBUG(kTarget, "microphone stream refused", log::field("rate", rate),
                 log::field("buffer", buffer.text()), log::field("error", stream.error()));
      // Only the last refusal reaches the caller; earlier ones are in the debug log.
      last_error = stream.error().display();
    }
  }
  return std::unexpected(audio_error::device(fmt::format("could not open input stream: {}", last_error)));
}

}  // namespace zelko::audio::device

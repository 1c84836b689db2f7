/*
 * Opens an output stream and fills its buffers from the backend's callback. open_output_stream
 * makes a ring, primes it with zeros, keeps the producer for the caller and moves the consumer
 * into a RenderState owned by the data callback. Each callback then runs on_render_data for the
 * chosen sample type, which pops mono floats, covers a shortage with a fade and writes converted
 * frames. Stream errors take a separate callback, which shares only the stats with the render
 * path.
 */
#include "audio/playback_stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/log.hpp"

namespace zelko::audio::device {

namespace {

constexpr std::string_view kTarget = "zelko_client::audio::device";
// A count of samples, not a time: 2 ms at 48 kHz, 1 ms at 96 kHz.
constexpr std::size_t kFadeSamples = 96;

std::int32_t to_i16_range(float x) {
  // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it is caught
  // first.
  if (std::isnan(x)) return 0;
  return static_cast<std::int32_t>(std::clamp(x * 32768.0f, -32768.0f, 32767.0f));
}

template <class T>
DataCallback render_callback(std::shared_ptr<RenderState> state) {
  // The callback owns the state, so scratch, ring and last_sample live as long as it does.
  // Trailing bytes short of one T are left out of the span.
  return [state = std::move(state)](std::span<std::byte> bytes) {
    const std::span<T> samples(reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T));
    on_render_data<T>(*state, samples);
  };
}

std::optional<DataCallback> callback_for(SampleFormat format, std::shared_ptr<RenderState> state) {
  switch (format) {
    case SampleFormat::F32:
      return render_callback<float>(std::move(state));
    case SampleFormat::I16:
      return render_callback<std::int16_t>(std::move(state));
    case SampleFormat::I32:
      return render_callback<std::int32_t>(std::move(state));
    case SampleFormat::U8:
      return render_callback<std::uint8_t>(std::move(state));
    case SampleFormat::U16:
      return render_callback<std::uint16_t>(std::move(state));
    default:
      return std::nullopt;
  }
}

}  // namespace

template <>
float float_to_sample<float>(float x) {
  return x;
}
template <>
std::int16_t float_to_sample<std::int16_t>(float x) {
  return static_cast<std::int16_t>(to_i16_range(x));
}
template <>
std::uint16_t float_to_sample<std::uint16_t>(float x) {
  // Shifts the signed range up so silence sits at 32768: -32768 becomes 0 and 32767 becomes 65535.
  return static_cast<std::uint16_t>(to_i16_range(x) + 32768);
}
template <>
std::int32_t float_to_sample<std::int32_t>(float x) {
  if (std::isnan(x)) return 0;
  // Computed in double because float cannot hold 2147483647 exactly. An input of 1.0 gives
  // 2147483648, which the bounds below turn into the maximum before the cast could overflow.
  const double v = std::trunc(static_cast<double>(x) * 2147483648.0);
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
template <>
std::uint8_t float_to_sample<std::uint8_t>(float x) {
  if (std::isnan(x)) return 128;
  // Silence is 128: -1.0 gives 0, and 1.0 is clamped to 127 and gives 255.
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(std::clamp(x * 128.0f, -128.0f, 127.0f)) + 128);
}

template <class T>
void on_render_data(RenderState& state, std::span<T> out) {
  PipelineStats& stats = *state.stats;
  add(stats.render_callbacks);
  const std::size_t channels = state.channels;
  // Records the frames asked for. RenderState keeps channels at least 1, so the divisions here
  // never divide by zero.
  stats.backlog.record(out.size() / channels);
  const std::size_t chunk_samples = kScratchFrames * channels;
  // Works in pieces of at most kScratchFrames frames, so a request of any size fits the mono
  // scratch buffer. A trailing partial frame is not written.
  for (std::size_t pos = 0; pos + channels <= out.size(); pos += chunk_samples) {
    const auto chunk = out.subspan(pos, std::min(chunk_samples, out.size() - pos));
    const std::size_t n = chunk.size() / channels;
    if (n == 0) break;
    float* scratch = state.scratch.data();
    const std::size_t got = state.ring ? state.ring.pop_slice(std::span<float>(scratch, n)) : 0;
    if (got < n) {
      add(stats.underruns);
      // Fades from the last sample just popped, or from the previous piece's last one when the
      // ring gave nothing, so the level does not jump.
      const float from = got >= 1 ? scratch[got - 1] : state.last_sample;
      for (std::size_t k = 0; got + k < n; ++k) {
        // The first filled sample is 95/96 of the starting level, the 95th is 1/96, and the rest
        // are zero.
        const float step = static_cast<float>(k < kFadeSamples - 1 ? kFadeSamples - 1 - k : 0);
        scratch[got + k] = step / static_cast<float>(kFadeSamples) * from;
      }
    }
    // Kept after the fill: a piece that ends mid-fade, say at half level, makes the next empty one
    // fade from that half level.
    state.last_sample = scratch[n - 1];
    for (std::size_t i = 0; i < n; ++i) {
      const T v = float_to_sample<T>(scratch[i]);
      for (std::size_t c = 0; c < channels; ++c) chunk[i * channels + c] = v;
    }
  }
  // Comes after the pops, so the woken side finds the room they freed.
  if (state.wake) state.wake->wake();
}

template void on_render_data<float>(RenderState&, std::span<float>);
template void on_render_data<std::int16_t>(RenderState&, std::span<std::int16_t>);
template void on_render_data<std::int32_t>(RenderState&, std::span<std::int32_t>);
template void on_render_data<std::uint8_t>(RenderState&, std::span<std::uint8_t>);
template void on_render_data<std::uint16_t>(RenderState&, std::span<std::uint16_t>);

void on_output_error(PipelineStats& stats, const Error& error) {
  add(stats.stream_errors);
  const ErrorKind kind = stream_error_kind(error);
  // An xrun counts in both stream_errors and output_xruns, but is neither logged nor taken as a
  // lost device.
  if (kind == ErrorKind::Xrun) {
    add(stats.output_xruns);
    return;
  }
  if (ends_stream(kind)) stats.device_lost.store(1, std::memory_order_relaxed);
  ZLOG_ERROR(kTarget, "output stream error", log::field("error", error.text()),
             log::field("kind", kind_name(kind)));
}

std::size_t priming_samples(std::uint32_t rate, bool drift_control, std::uint64_t prime_frames) {
  // Samples in 10 ms, rounded down: 48000 gives 480, so drift control's 6 frames make 2880
  // samples.
  const std::uint64_t per_frame = rate / 100;
  const std::uint64_t frames = drift_control ? 6 : prime_frames;
  // Saturates: a huge priming only fills the ring.
  if (per_frame != 0 && frames > std::numeric_limits<std::uint64_t>::max() / per_frame)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(frames * per_frame, std::numeric_limits<std::size_t>::max()));
}

AudioResult<PlaybackStream> open_output_stream(Backend& backend, const Device& device,
                                               const StreamConfig& config,
                                               std::shared_ptr<PipelineStats> stats, bool drift_control,
                                               std::uint64_t prime_frames,
                                               std::shared_ptr<PipelineWakeSlot> wake) {
  std::vector<std::uint32_t> rates{48000};
  if (config.rate != 48000) rates.push_back(config.rate);
  std::string last_error;
  for (const std::uint32_t rate : rates) {
    // Each attempt needs its own ring: the capacity depends on the rate, and the consumer moves
    // into a callback that goes to the backend.
    auto [producer, consumer] = make_ring<float>(ring_capacity(rate));
    const std::size_t prime =
        std::min(priming_samples(rate, drift_control, prime_frames), producer.capacity());
    const std::vector<float> zeros(prime, 0.0f);
    producer.push_slice(zeros);
    auto state = std::make_shared<RenderState>(stats, std::move(consumer), config.channels, wake);
    auto data = callback_for(config.format, std::move(state));
    // Returns at once rather than trying the next rate, as the format is the same for both.
    if (!data)
      return std::unexpected(audio_error::device(
          fmt::format("unsupported output sample format {}", format_name(config.format))));
    ErrorCallback on_error = [stats](const Error& e) { on_output_error(*stats, e); };
    const StreamRequest request{config.channels, rate, BufferChoice::standard(), config.format};
    auto stream =
        backend.build_stream(device, Direction::Render, request, std::move(*data), std::move(on_error));
    if (stream) return PlaybackStream{std::move(*stream), std::move(producer), rate};
    // Only the last attempt's error reaches the caller.
    last_error = stream.error().display();
  }
  return std::unexpected(audio_error::device(fmt::format("could not open output stream: {}", last_error)));
}

}  // namespace zelko::audio::device

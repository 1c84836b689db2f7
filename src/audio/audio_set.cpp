/*
 * Builds one running audio setup and takes it down again. open_output() goes from the speakers to
 * the microphone or synthetic feed, then the resamplers and the pipeline thread, and starts the
 * streams only once that thread has reported ready. What it opens is kept in a local OpenAudio, so
 * an early return runs the destructor and close() undoes the steps already done. The set shares
 * two objects with the pipeline thread: running_, cleared to stop it, and parker_, used to wake
 * it.
 */
#include "audio/audio_set.hpp"

#include <cstdlib>
#include <cstring>

#include "audio/capture_stream.hpp"
#include "audio/device_lookup.hpp"
#include "audio/harness.hpp"
#include "audio/playback_stream.hpp"
#include "base/log.hpp"

namespace zelko::audio {

namespace {
constexpr std::string_view kTarget = "zelko_client::audio::device";
}

// A synthetic source returns false before the environment is read. For the microphone only the
// exact text "1" turns drift control off; "0" or "true" leaves it on.
bool drift_control_wanted(const AudioSource& source) {
  if (!std::holds_alternative<AudioSource::Microphone>(source.value)) return false;
  const char* v = std::getenv("ZELKO_NO_DRIFT_CONTROL");
  return v == nullptr || std::strcmp(v, "1") != 0;
}

// The old set is closed first, because replacing or destroying a std::thread that is still
// joinable ends the process.
OpenAudio& OpenAudio::operator=(OpenAudio&& other) noexcept {
  if (this != &other) {
    close();
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    devices_ = std::move(other.devices_);
    running_ = std::move(other.running_);
    parker_ = std::move(other.parker_);
    thread_ = std::move(other.thread_);
    // A moved-from optional stays engaged, here around an empty std::thread, so it is cleared by
    // hand.
    other.thread_.reset();
  }
  return *this;
}

OpenAudio::~OpenAudio() { close(); }

// The streams are released while the pipeline thread, which holds the other ends of their rings,
// still exists. A second call finds nothing left to release or join.
void OpenAudio::close() {
  input_.reset();
  output_.reset();
  stop_thread();
}

// The flag is cleared before the unpark, so a thread woken by it finds the stop request already
// there. The checks cover a set that failed before its thread started, and one emptied by the
// defaulted move constructor, whose optional still holds a thread that cannot be joined.
void OpenAudio::stop_thread() {
  if (running_) running_->store(false, std::memory_order_release);
  if (thread_) {
    if (parker_) parker_->unpark();
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
}

AudioResult<OpenAudio> open_output(device::Backend& backend, const AudioSetup& setup,
                                   std::optional<pipeline::Outgoing> outgoing,
                                   std::shared_ptr<PipelineStats> stats,
                                   Receiver<pipeline::PipelineCommand> commands,
                                   std::shared_ptr<device::Parker> parker) {
  using device::Direction;
  OpenAudio set;
  OpenedDevices& d = set.devices_;

  auto outputs = backend.devices(Direction::Render);
  if (!outputs) return std::unexpected(audio_error::device(outputs.error()));
  auto out_dev = device::find_device(*outputs, setup.output_device, backend.default_device(Direction::Render),
                                     audio_error::no_output_device());
  if (!out_dev) return std::unexpected(out_dev.error());
  d.output_name = device::device_name(*out_dev);
  d.output_id = device::device_id_text(*out_dev);
  auto out_config = backend.default_config(*out_dev, Direction::Render);
  if (!out_config) return std::unexpected(audio_error::device(out_config.error()));

  const bool drift = drift_control_wanted(setup.source);
  const bool microphone = std::holds_alternative<AudioSource::Microphone>(setup.source.value);
  // The callback that brings the pipeline work wakes it: the microphone's for
  // captured sound, the speakers' for a synthetic feed, which makes frames as
  // they are played.
  auto wake = std::make_shared<device::PipelineWakeSlot>();
  auto playback = device::open_output_stream(backend, *out_dev, *out_config, stats, drift, setup.prime_frames,
                                             microphone ? nullptr : wake);
  if (!playback) return std::unexpected(playback.error());
  d.output_label = std::string(device::format_name(out_config->format));
  // The rate is the one the stream really opened with, not the one in out_config, since the
  // resampler and drift control below must match it.
  d.output_rate = playback->rate;
  d.output_channels = out_config->channels;
  set.output_ = std::move(playback->stream);

  pipeline::PipelineParts parts;
  if (microphone) {
    auto inputs = backend.devices(Direction::Capture);
    if (!inputs) return std::unexpected(audio_error::device(inputs.error()));
    auto in_dev = device::find_device(*inputs, setup.input_device, backend.default_device(Direction::Capture),
                                      audio_error::no_input_device());
    if (!in_dev) return std::unexpected(in_dev.error());
    d.input_description = device::device_name(*in_dev);
    d.input_id = device::device_id_text(*in_dev);
    auto in_config = backend.default_config(*in_dev, Direction::Capture);
    if (!in_config) return std::unexpected(audio_error::device(in_config.error()));
    auto capture = device::open_input(backend, *in_dev, *in_config, stats, wake);
    if (!capture) return std::unexpected(capture.error());
    d.input_label = std::string(device::format_name(in_config->format));
    d.feed_rate = capture->rate;
    d.input_channels = in_config->channels;
    set.input_ = std::move(capture->stream);
    parts.feed = feed::Microphone{std::move(capture->ring)};
  } else {
    auto synthetic =
        feed::synthetic_feed(setup.source, setup.files ? setup.files->recorded_samples() : nullptr);
    d.input_description = std::move(synthetic.description);
    d.input_label = "synthetic";
    d.feed_rate = 48000;
    d.input_channels = 1;
    parts.feed = std::move(synthetic.feed);
  }

  auto capture_rs = resample::Resampler::create(d.feed_rate, 48000);
  if (!capture_rs) return std::unexpected(audio_error::resampler(capture_rs.error().text()));
  // With drift control a playback resampler is present even when both rates are 48000, because it
  // has to be adjustable. The second figure given to drift is 30 ms in output frames: 1440 at
  // 48000, 1323 at 44100.
  if (drift) {
    auto rs = resample::Resampler::create_adjustable(48000, d.output_rate);
    if (!rs) return std::unexpected(audio_error::resampler(rs.error().text()));
    parts.playback_resampler.emplace(std::move(*rs));
    parts.drift.emplace(d.output_rate, static_cast<std::uint64_t>(d.output_rate) * 30 / 1000);
  } else {
    auto rs = resample::Resampler::create(48000, d.output_rate);
    if (!rs) return std::unexpected(audio_error::resampler(rs.error().text()));
    // create() can succeed and still hold no resampler; the part then stays unset.
    if (*rs) parts.playback_resampler.emplace(std::move(**rs));
  }
  ZLOG_DEBUG(kTarget, "output path", log::field("drift_control", drift),
             log::field("out_rate", d.output_rate));

  set.running_ = std::make_shared<std::atomic<bool>>(true);
  set.parker_ = parker ? std::move(parker) : std::make_shared<device::Parker>();
  parts.config = setup.pipeline;
  parts.outgoing = std::move(outgoing);
  parts.stats = stats;
  parts.running = set.running_;
  parts.commands = std::move(commands);
  parts.input_rate = d.feed_rate;
  if (*capture_rs) parts.capture_resampler.emplace(std::move(**capture_rs));
  parts.output = std::move(playback->ring);
  parts.output_rate = d.output_rate;
  parts.files = setup.files;
  parts.parker = set.parker_;

  pipeline::ReadySender ready;
  auto answer = ready.get_future();
  // std::thread throws std::system_error when the system cannot start another thread; callers get
  // it as a device error like the other failures here.
  try {
    set.thread_.emplace(pipeline::pipeline_thread, std::move(parts), std::move(ready));
  } catch (const std::system_error& e) {
    return std::unexpected(audio_error::device(e.code().message()));
  }
  // Set in advance for a thread that ends without answering: get() then throws std::future_error
  // and this value stands. Otherwise get() blocks the owner thread until the pipeline thread has
  // reported success or its own error.
  AudioResult<pipeline::PipelineReady> report = std::unexpected(audio_error::thread_stopped());
  try {
    report = answer.get();
  } catch (const std::future_error&) {
    // The thread ended without a word.
  }
  if (!report) return std::unexpected(report.error());
  d.mmcss = report->joined ? 1 : 0;
  d.mmcss_task_index = report->task_index;

  // The slot gets its parker after the thread is ready and before either stream plays, so the
  // first callback already has a thread to wake. If the speakers fail to start, the microphone is
  // not tried.
  wake->set(set.parker_);
  auto started = set.output_->play();
  if (started && set.input_) started = set.input_->play();
  if (!started) {
    set.stop_thread();
    return std::unexpected(audio_error::device(started.error()));
  }
  return set;
}

}  // namespace zelko::audio

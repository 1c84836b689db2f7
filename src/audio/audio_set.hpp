#pragma once
// Opening everything one use of the audio devices needs, in one go, on the
// audio owner thread: the speakers' stream, the capture side chosen by the
// source, the resamplers, drift control and the pipeline thread. Either the
// whole set opens or nothing stays open; dropping the set takes it down.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_error.hpp"
#include "audio/config.hpp"
#include "audio/device_backend.hpp"
#include "audio/pipeline_thread.hpp"
#include "audio/wake_slot.hpp"

namespace zelko::audio {

namespace harness {
class CallFiles;
}

// The audio part of the engine's configuration.
struct AudioSetup {
  AudioSource source;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  PipelineConfig pipeline;
  std::uint64_t prime_frames = 6;
  // The recorded talker for a Recorded source and the wav-out mix; none: neither.
  std::shared_ptr<harness::CallFiles> files;
};

// What was opened: names, ids, formats and rates in use.
struct OpenedDevices {
  std::string input_description;
  std::string input_label;
  std::string output_name;
  std::string output_label;
  std::optional<std::string> input_id;
  std::optional<std::string> output_id;
  std::uint32_t mmcss = 0;
  std::uint32_t mmcss_task_index = 0;
  std::uint32_t feed_rate = 48000;
  std::uint32_t output_rate = 48000;
  std::uint16_t input_channels = 1;
  std::uint16_t output_channels = 1;
};

class OpenAudio {
 public:
  OpenAudio() = default;
  OpenAudio(OpenAudio&&) noexcept = default;
  OpenAudio& operator=(OpenAudio&& other) noexcept;
  OpenAudio(const OpenAudio&) = delete;
  OpenAudio& operator=(const OpenAudio&) = delete;
  // Input stream, output stream, then the pipeline thread (woken and joined).
  ~OpenAudio();

  const OpenedDevices& devices() const { return devices_; }

 private:
  friend AudioResult<OpenAudio> open_output(device::Backend&, const AudioSetup&,
                                            std::optional<pipeline::Outgoing>, std::shared_ptr<PipelineStats>,
                                            Receiver<pipeline::PipelineCommand>,
                                            std::shared_ptr<device::Parker>);
  void close();
  void stop_thread();

  std::unique_ptr<device::Stream> input_;
  std::unique_ptr<device::Stream> output_;
  OpenedDevices devices_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<device::Parker> parker_;
  std::optional<std::thread> thread_;
};

// Must run on the audio owner thread. parker: the pipeline thread's wake, kept
// by whoever sends it commands so that each command wakes it; none makes one.
AudioResult<OpenAudio> open_output(device::Backend& backend, const AudioSetup& setup,
                                   std::optional<pipeline::Outgoing> outgoing,
                                   std::shared_ptr<PipelineStats> stats,
                                   Receiver<pipeline::PipelineCommand> commands,
                                   std::shared_ptr<device::Parker> parker = nullptr);

// Drift control is on for the microphone unless ZELKO_NO_DRIFT_CONTROL is "1".
bool drift_control_wanted(const AudioSource& source);

}  // namespace zelko::audio

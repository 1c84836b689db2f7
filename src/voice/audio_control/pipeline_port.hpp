#pragma once
// The engine's view of one open pipeline and of the device services it opens them
// through: the audio owner thread in the program, doubles in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_set.hpp"
#include "audio/device_lookup.hpp"
#include "audio/pipeline_command.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/pipeline_thread.hpp"
#include "base/error.hpp"
#include "voice/records/config.hpp"
#include "voice/records/ids.hpp"
#include "voice/records/stats.hpp"

namespace zelko::voice::engine {

class PipelinePort {
 public:
  virtual ~PipelinePort() = default;
  // Never waits; a command the ended pipeline cannot take is dropped.
  virtual void send(audio::pipeline::PipelineCommand command) = 0;
  virtual const audio::OpenedDevices& devices() const = 0;
  virtual audio::PipelineStats& stats() = 0;
};

using PortResult = Result<std::unique_ptr<PipelinePort>>;

struct AudioServices {
  // Whether an open of the devices runs on a thread of its own while the engine goes on
  // with its links (the real devices take tens of milliseconds); doubles open at once.
  bool open_in_background = false;
  // Opens the devices and the pipeline feeding `outgoing`; the audio error on failure.
  std::function<PortResult(const EngineConfig&, audio::pipeline::Outgoing outgoing)> open;
  // The system's default device ids; none when the query failed.
  std::function<std::optional<audio::device::DefaultIds>()> default_ids;
  // ZELKO_DEV_AUDIO_FAIL: the fault text when this open is one of the first N.
  std::function<std::optional<std::string>()> dev_audio_fail;
  // ZELKO_DEV_NO_MIC: true while a capture source other than Silence must fail to open.
  std::function<bool(Instant now)> dev_no_mic;
  // ZELKO_DEV_AUDIO_LOSS: marks the streams lost once its moment has come.
  std::function<void(audio::PipelineStats&, Instant now)> dev_audio_loss;
  // ZELKO_DEV_XRUNS: added every second to the capture xruns and stream errors.
  std::function<std::uint64_t()> dev_xruns;
  // The process-wide count of TURN transactions that gave up without an answer.
  std::function<std::uint64_t()> turn_timeouts;
  // ZELKO_DEV_MIC: fakes its microphone fault in the snapshot; true when one is set.
  std::function<bool(AudioStats&, Instant now)> dev_mic_fault;
};

// The audio owner thread's devices and the process's developer faults; the
// pipelines it opens read and write the call's files (none: no wav-in, no wav-out).
AudioServices real_audio_services(std::shared_ptr<audio::harness::CallFiles> files = nullptr);

}  // namespace zelko::voice::engine

/*
 * Supplies the engine's audio services from the real devices. real_audio_services returns a table
 * of functions: its open call turns the engine configuration into an audio set-up, opens a
 * pipeline and hands it back as a HandlePort behind the PipelinePort interface. The developer
 * fault functions all share one DevFaults, which lives as long as some copy of them does.
 */
#include "voice/audio_control/pipeline_port.hpp"

#include "audio/owner.hpp"
#include "audio/pipeline_handle.hpp"
#include "voice/rehearsal/env_switches.hpp"
#include "webrtc/transport/turn_relayer.hpp"

namespace zelko::voice::engine {
namespace {

// Owns the handle it was given, so the pipeline belongs to whoever holds the port. devices() and
// stats() give references, not copies: counters read through them are live.
class HandlePort final : public PipelinePort {
 public:
  explicit HandlePort(audio::pipeline::PipelineHandle handle) : handle_(std::move(handle)) {}
  void send(audio::pipeline::PipelineCommand command) override { handle_.send(std::move(command)); }
  const audio::OpenedDevices& devices() const override { return handle_.devices(); }
  audio::PipelineStats& stats() override { return *handle_.stats(); }

 private:
  audio::pipeline::PipelineHandle handle_;
};

}  // namespace

AudioServices real_audio_services(std::shared_ptr<audio::harness::CallFiles> files) {
  AudioServices s;
  s.open_in_background = true;
  // The shared files are kept in the function and copied into each set-up, so a reopened pipeline
  // works on the same files as the one before.
  s.open = [files = std::move(files)](const EngineConfig& config,
                                      audio::pipeline::Outgoing outgoing) -> PortResult {
    audio::AudioSetup setup{config.source,   config.input_device, config.output_device,
                            config.pipeline, config.prime_frames, files};
    auto opened = audio::pipeline::PipelineHandle::open(setup, std::move(outgoing));
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<HandlePort>(std::move(*opened));
  };
  s.default_ids = []() -> std::optional<audio::device::DefaultIds> {
    auto ids = audio::owner::default_device_ids();
    // The owner answers a failed query with both ids absent.
    if (!ids.input && !ids.output) return std::nullopt;
    // One absent id is still an answer: with an input id and no output id the pair is returned as
    // it is.
    return ids;
  };
  // Read as the engine's audio is made; the services keep the faults' counts and moments.
  auto faults = std::make_shared<DevFaults>(DevFaultSettings::from_env());
  s.dev_audio_fail = [faults]() -> std::optional<std::string> {
    if (auto text = faults->audio_fail_take()) return std::string(*text);
    return std::nullopt;
  };
  s.dev_no_mic = [faults](Instant now) { return faults->no_mic_fails(false, now); };
  s.dev_audio_loss = [faults](audio::PipelineStats& stats, Instant now) {
    faults->audio_loss_due(stats, now);
  };
  s.dev_xruns = [faults] { return faults->xruns(); };
  s.dev_mic_fault = [faults](AudioStats& stats, Instant now) { return faults->apply_mic_fault(stats, now); };
  return s;
}

}  // namespace zelko::voice::engine

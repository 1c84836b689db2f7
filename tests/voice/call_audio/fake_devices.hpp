#pragma once
// Devices that open at once or fail as told, and pipelines that keep every command they were
// sent, for the audio control's tests.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voice/audio_control/pipeline_port.hpp"

namespace zelko::voice::engine::testing {

// What one fake pipeline was sent, kept after the pipeline is gone.
struct PipelineLog {
  EngineConfig config;
  std::vector<audio::pipeline::PipelineCommand> sent;
  bool closed = false;

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& c : sent)
      if (auto* v = std::get_if<T>(&c.value)) out.push_back(*v);
    return out;
  }
  template <class T>
  std::optional<T> last() const {
    auto v = all<T>();
    return v.empty() ? std::nullopt : std::optional<T>(v.back());
  }
};

class FakePipeline final : public PipelinePort {
 public:
  explicit FakePipeline(std::shared_ptr<PipelineLog> log) : log_(std::move(log)) {
    // As the open labels them: a microphone by its sample format, every other source "synthetic".
    const bool mic = std::holds_alternative<audio::AudioSource::Microphone>(log_->config.source.value);
    devices_.input_description = mic ? log_->config.input_device.value_or("Built-in Microphone") : "tone";
    devices_.input_label = mic ? "F32" : "synthetic";
    devices_.output_name = log_->config.output_device.value_or("speakers");
  }
  ~FakePipeline() override { log_->closed = true; }
  void send(audio::pipeline::PipelineCommand command) override {
    // Ring ends are dropped as the pipeline thread would when it takes them.
    log_->sent.push_back(std::move(command));
  }
  const audio::OpenedDevices& devices() const override { return devices_; }
  audio::PipelineStats& stats() override { return stats_; }

 private:
  std::shared_ptr<PipelineLog> log_;
  audio::OpenedDevices devices_;
  audio::PipelineStats stats_;
};

inline bool silent_source(const EngineConfig& c) {
  return std::holds_alternative<audio::AudioSource::Silence>(c.source.value);
}

// The device services over fake pipelines. A microphone fails while `mic_broken`, speakers
// named "broken" always, and the next `fail_opens` opens whatever they ask for.
struct FakeDevices {
  // `extra`'s background flag and developer faults, with this object's open and default ids.
  AudioServices services(const AudioServices& extra = {}) {
    AudioServices s;
    s.open_in_background = extra.open_in_background;
    s.open = [this](const EngineConfig& config, audio::pipeline::Outgoing) -> PortResult {
      if (gate.valid()) gate.wait();
      ++attempts;
      if (fail_opens > 0) {
        --fail_opens;
        return fail("the device is busy");
      }
      if (!silent_source(config) && mic_broken) return fail("no such microphone");
      if (config.output_device == "broken") return fail("no such speakers");
      auto log = std::make_shared<PipelineLog>();
      log->config = config;
      pipelines.push_back(log);
      auto port = std::make_unique<FakePipeline>(log);
      current = port.get();
      return port;
    };
    s.default_ids = [this] { return defaults; };
    s.dev_audio_fail = extra.dev_audio_fail;
    s.dev_no_mic = extra.dev_no_mic;
    s.turn_timeouts = extra.turn_timeouts;
    return s;
  }
  std::shared_ptr<PipelineLog> last() const { return pipelines.empty() ? nullptr : pipelines.back(); }

  // While valid, every open waits for it (on the open's own thread when opened in the background).
  std::shared_future<void> gate;
  int attempts = 0;
  int fail_opens = 0;
  bool mic_broken = false;
  std::optional<audio::device::DefaultIds> defaults;
  std::vector<std::shared_ptr<PipelineLog>> pipelines;
  FakePipeline* current = nullptr;
};

}  // namespace zelko::voice::engine::testing

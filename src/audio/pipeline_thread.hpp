#pragma once
// The one thread that processes sound. It raises its priority, builds the
// pipeline, reports ready, then applies commands and makes 10 ms frames:
// input from the feed (resampled to 48 kHz), one tick, output resampled to the
// device rate into the output ring, steered against clock drift. With nothing
// to do it parks until a device callback or a command wakes it.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

#include "audio/audio_error.hpp"
#include "audio/drift_control.hpp"
#include "audio/input_feed.hpp"
#include "audio/packet.hpp"
#include "audio/pipeline.hpp"
#include "audio/pipeline_command.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/resampler.hpp"
#include "audio/wake_slot.hpp"
#include "base/channel.hpp"
#include "base/spsc_ring.hpp"

namespace zelko::audio::harness {
class CallFiles;
}

namespace zelko::audio::pipeline {

// The outgoing packet ring with the send thread's wake; absent for a monitor.
struct Outgoing {
  packet::PacketProducer ring;
  SendWake wake;
};

// Everything the open hands the thread, by move.
struct PipelineParts {
  PipelineConfig config;
  std::optional<Outgoing> outgoing;
  std::shared_ptr<PipelineStats> stats;
  std::shared_ptr<std::atomic<bool>> running;
  Receiver<PipelineCommand> commands;
  feed::InputFeed feed = feed::Silence{};
  std::uint32_t input_rate = 48000;
  std::optional<resample::Resampler> capture_resampler;
  RingProducer<float> output;
  std::uint32_t output_rate = 48000;
  std::optional<resample::Resampler> playback_resampler;
  std::optional<DriftControl> drift;
  std::shared_ptr<device::Parker> parker;
  // The call's files; with a wav-out path the thread records the friends' mix.
  std::shared_ptr<harness::CallFiles> files;
};

// Success: whether the thread joined the "Pro Audio" task, and its index.
struct PipelineReady {
  bool joined = false;
  std::uint32_t task_index = 0;
};
using ReadySender = std::promise<AudioResult<PipelineReady>>;

// Fill target and warm-up limit in output samples.
std::uint64_t fill_target(std::uint32_t output_rate, bool drift_control);
std::uint64_t warm_up_limit(std::uint32_t output_rate);

class PipelineRunner {
 public:
  PipelineRunner(PipelineParts parts, AudioPipeline pipeline);
  // Runs until the running flag is clear, a tick fails or capture resampling fails.
  void run();

 private:
  enum class Input { Frame, Park, Stop };
  Input next_input();
  void make_frame();
  void write_output();
  double estimated_fill() const;
  void update_ring_figures();

  PipelineParts parts_;
  AudioPipeline pipeline_;
  JitterMode jitter_;
  std::uint64_t out_ = 480;
  std::uint64_t in_ = 480;
  std::uint64_t target_ = 0;
  std::uint64_t warm_limit_ = 0;
  std::optional<std::chrono::steady_clock::time_point> previous_;
  std::uint64_t frames_ = 0;
  std::uint32_t warm_up_left_ = 0;
  double smoothed_ms_ = 0.0;
  std::vector<float> input_frame_;
  std::vector<float> output_frame_;
  std::vector<float> in_scratch_;
  std::vector<float> out_scratch_;
};

// The body of "zelko-audio-pipeline".
void pipeline_thread(PipelineParts parts, ReadySender ready);

}  // namespace zelko::audio::pipeline

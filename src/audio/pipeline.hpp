#pragma once
// The whole processing state of the pipeline thread. One tick makes a 10 ms
// frame in both directions: the receive mixer first (what is played, and the echo
// canceller's reference), then the capture chain (at most one packet for the
// friends, written to the outgoing ring). Nothing on the tick path locks or allocates.
#include <functional>
#include <memory>
#include <span>

#include "audio/audio_error.hpp"
#include "audio/capture.hpp"
#include "audio/config.hpp"
#include "audio/mixer.hpp"
#include "audio/packet.hpp"
#include "audio/pipeline_stats.hpp"
#include "base/thread_owner.hpp"

namespace zelko::audio::pipeline {

inline constexpr std::size_t kFrame = 480;

// Wakes the send thread after a packet was offered to the outgoing ring.
using SendWake = std::function<void()>;

class AudioPipeline {
 public:
  static AudioResult<AudioPipeline> create(const PipelineConfig& config, std::shared_ptr<PipelineStats> stats,
                                           packet::PacketProducer outgoing, SendWake wake);
  // Plays our own processed voice back through the codec (friend key 0).
  static AudioResult<AudioPipeline> create_monitor(const PipelineConfig& config,
                                                   std::shared_ptr<PipelineStats> stats);

  // Once, right after building and before the first tick.
  void warm_up();
  // mic: the next microphone frame; out: the frame to play. Only a local encoder
  // error ends a tick.
  AudioResult<void> tick(std::span<const float> mic, std::span<float> out);

  capture::CaptureProcessor& capture() {
    ZELKO_ASSERT_OWNER(owner_);
    return capture_;
  }
  mixer::ReceiveMixer& mixer() {
    ZELKO_ASSERT_OWNER(owner_);
    return mixer_;
  }
  const std::shared_ptr<PipelineStats>& stats() const { return stats_; }

 private:
  AudioPipeline(capture::CaptureProcessor capture, mixer::ReceiveMixer mixer,
                std::shared_ptr<PipelineStats> stats, packet::PacketProducer outgoing, SendWake wake);

  capture::CaptureProcessor capture_;
  mixer::ReceiveMixer mixer_;
  packet::PacketProducer outgoing_;
  std::shared_ptr<PipelineStats> stats_;
  SendWake wake_;
  ThreadOwner owner_;  // the pipeline thread, bound at the first call
};

}  // namespace zelko::audio::pipeline

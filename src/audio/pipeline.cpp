/*
 * Advances a voice pipeline by one frame per tick: received audio is mixed to the output and
 * handed to capture as the far end, then the microphone frame may yield a packet for the outgoing
 * ring. The mixer, capture and tick share one stats object. create wires these parts together, and
 * create_monitor also connects the ring's reading end to the mixer.
 */
#include "audio/pipeline.hpp"

#include <chrono>

namespace zelko::audio::pipeline {

AudioPipeline::AudioPipeline(capture::CaptureProcessor capture, mixer::ReceiveMixer mixer,
                             std::shared_ptr<PipelineStats> stats, packet::PacketProducer outgoing,
                             SendWake wake)
    : capture_(std::move(capture)),
      mixer_(std::move(mixer)),
      outgoing_(std::move(outgoing)),
      stats_(std::move(stats)),
      wake_(std::move(wake)) {}

AudioResult<AudioPipeline> AudioPipeline::create(const PipelineConfig& config,
                                                 std::shared_ptr<PipelineStats> stats,
                                                 packet::PacketProducer outgoing, SendWake wake) {
  // tick dereferences stats_ without a check, so a missing object is replaced here.
  if (!stats) stats = std::make_shared<PipelineStats>();
  mixer::ReceiveMixer mixer(stats, config.tuning, config.normalize, config.leveling);
  auto capture = capture::CaptureProcessor::create(config, stats);
  if (!capture) return std::unexpected(capture.error());
  return AudioPipeline(std::move(*capture), std::move(mixer), std::move(stats), std::move(outgoing),
                       std::move(wake));
}

AudioResult<AudioPipeline> AudioPipeline::create_monitor(const PipelineConfig& config,
                                                         std::shared_ptr<PipelineStats> stats) {
  auto [producer, consumer] = packet::make_packet_ring();
  auto p = create(config, std::move(stats), std::move(producer), SendWake());
  if (!p) return p;
  // The receiver reads the same ring that tick writes, so the microphone's own packets come back
  // through the mixer.
  auto receiver = mixer::FriendReceiver::create(
      std::move(consumer), config.jitter, std::make_shared<mixer::FriendAudioStats>(), mixer::FriendKey{0});
  if (!receiver) return std::unexpected(receiver.error());
  p->mixer_.add_friend(std::move(*receiver));
  return p;
}

void AudioPipeline::warm_up() {
  ZELKO_ASSERT_OWNER(owner_);
  capture_.warm_up();
  mixer_.warm_decoders();
}

AudioResult<void> AudioPipeline::tick(std::span<const float> mic, std::span<float> out) {
  ZELKO_ASSERT_OWNER(owner_);
  const auto start = std::chrono::steady_clock::now();

  // The mix comes first because push_far_end takes the samples it has just written to out.
  mixer_.mix(out);
  capture_.push_far_end(out);

  auto packet = capture_.process(mic);
  // An error returns before the timing and frame counters are updated, although out is already
  // filled.
  if (!packet) return std::unexpected(packet.error());
  if (*packet) {
    const auto slot = packet::AudioPacket::make((*packet)->sequence, (*packet)->data, (*packet)->withheld);
    // A missing or full ring counts as a send drop and does not fail the tick. The wake below runs
    // either way, since a full ring needs its reader to drain it.
    if (outgoing_ && outgoing_.push(slot)) {
      add(stats_->packets_sent);
    } else {
      add(stats_->send_drops);
    }
    if (wake_) wake_();
  }

  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const auto took = static_cast<std::uint64_t>(us.count() < 0 ? 0 : us.count());
  atomic_max(stats_->max_process_us, took);
  // The limit is 10 ms in microseconds: 12000 counts as late, exactly 10000 does not.
  if (took > 10000) add(stats_->late_frames);
  add(stats_->frames);
  return {};
}

}  // namespace zelko::audio::pipeline

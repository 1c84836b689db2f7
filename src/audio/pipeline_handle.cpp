/*
 * Connects the engine to a pipeline that the audio owner opens. The handle keeps the sender while
 * the receiver goes into the open request; statistics and parker are shared by both sides. If
 * opening fails, the error is passed on and no handle exists.
 */
#include "audio/pipeline_handle.hpp"

namespace zelko::audio::pipeline {

PipelineHandle::PipelineHandle(owner::HeldStreams held, Sender<PipelineCommand> sender,
                               std::shared_ptr<device::Parker> parker, OpenedDevices devices,
                               std::shared_ptr<PipelineStats> stats)
    : held_(std::move(held)),
      sender_(std::move(sender)),
      parker_(std::move(parker)),
      devices_(std::move(devices)),
      stats_(std::move(stats)) {}

AudioResult<PipelineHandle> PipelineHandle::open(const AudioSetup& setup, std::optional<Outgoing> outgoing,
                                                 owner::Owner* owner) {
  auto stats = std::make_shared<PipelineStats>();
  auto [sender, receiver] = unbounded_channel<PipelineCommand>();
  owner::Owner& o = owner ? *owner : owner::process_owner();
  auto parker = std::make_shared<device::Parker>();
  auto opened =
      o.open_pipeline(owner::OpenRequest{setup, std::move(outgoing), std::move(receiver), stats, parker});
  if (!opened) return std::unexpected(opened.error());
  return PipelineHandle(owner::HeldStreams(opened->id, &o), std::move(sender), std::move(parker),
                        std::move(opened->devices), std::move(stats));
}

packet::PacketProducer PipelineHandle::add_peer(std::int64_t key,
                                                std::shared_ptr<mixer::FriendAudioStats> stats,
                                                std::optional<float> correction_db) {
  auto [producer, consumer] = packet::make_packet_ring();
  // Only the consumer travels with the command. The caller can write packets at once, and they
  // wait in the ring until the pipeline thread has added the friend.
  send({cmd::AddPeer{correction_db, std::move(consumer), std::move(stats), key}});
  // A structured binding is not moved implicitly on return.
  return std::move(producer);
}

}  // namespace zelko::audio::pipeline

#pragma once
// The engine's end of an open pipeline: opens the devices and the pipeline
// thread through the audio owner, keeps the command sender and the shared
// statistics, and turns every setting into a command. Sending never blocks
// and never fails towards the caller.
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_error.hpp"
#include "audio/audio_set.hpp"
#include "audio/owner.hpp"
#include "audio/pipeline_command.hpp"

namespace zelko::audio::pipeline {

class PipelineHandle {
 public:
  // outgoing: the packet ring for a call; none opens a monitor pipeline.
  static AudioResult<PipelineHandle> open(const AudioSetup& setup, std::optional<Outgoing> outgoing,
                                          owner::Owner* owner = nullptr);

  // A new 64-slot ring for the friend's packets; the engine's reader writes the producer.
  packet::PacketProducer add_peer(std::int64_t key, std::shared_ptr<mixer::FriendAudioStats> stats,
                                  std::optional<float> correction_db);
  void remove_peer(std::int64_t key) { send({cmd::RemovePeer{key}}); }
  void set_peer_gain(std::int64_t key, float gain) { send({cmd::SetPeerGain{key, gain}}); }
  void set_muted(bool on) { send({cmd::SetMuted{on}}); }
  void set_deafened(bool on) { send({cmd::SetDeafened{on}}); }
  void set_input_gain(float gain) { send({cmd::SetInputGain{gain}}); }
  void set_output_gain(float gain) { send({cmd::SetOutputGain{gain}}); }
  void set_denoise(bool on) { send({cmd::SetDenoise{on}}); }
  void set_normalize(bool on) { send({cmd::SetNormalize{on}}); }
  void set_tuning(const Tuning& t) { send({cmd::SetTuning{t}}); }
  void set_gate(const Gate& g) { send({cmd::SetGate{g}}); }
  void set_agc(bool on) { send({cmd::SetAgc{on}}); }
  void set_compressor(Compressor c) { send({cmd::SetCompressor{c}}); }
  void set_expected_loss(std::uint8_t percent) { send({cmd::SetExpectedLoss{percent}}); }
  void set_bitrate(std::uint32_t bps) { send({cmd::SetBitrate{bps}}); }
  void set_leveling(Leveling l) { send({cmd::SetLeveling{l}}); }
  void set_friend_leveling(std::int64_t key, std::uint8_t preset) {
    send({cmd::SetFriendLeveling{key, preset}});
  }
  void set_echo_guard(bool on) { send({cmd::SetEchoGuard{on}}); }
  void set_jitter(JitterMode m) { send({cmd::SetJitter{m}}); }
  void test_tone() { send({cmd::TestTone{}}); }
  void cue(SoundCue c) { send({cmd::Cue{c}}); }
  void set_sounds_level(float level) { send({cmd::SetSoundsLevel{level}}); }
  void set_note_tap(std::optional<RingProducer<float>> ring) { send({cmd::SetNoteTap{std::move(ring)}}); }
  void set_debug_tap(std::optional<debugtap::TapProducer> ring) { send({cmd::SetDebugTap{std::move(ring)}}); }
  void set_clip_source(std::optional<RingConsumer<float>> ring) {
    send({cmd::SetClipSource{std::move(ring)}});
  }

  const std::shared_ptr<PipelineStats>& stats() const { return stats_; }
  const OpenedDevices& devices() const { return devices_; }
  std::optional<std::uint64_t> held_id() const { return held_.id(); }

  // Any command; one the ended thread cannot take is dropped with its ring ends. A
  // parked thread is woken to take it at once.
  void send(PipelineCommand command) {
    (void)sender_.try_send(std::move(command));
    if (parker_) parker_->unpark();
  }

 private:
  PipelineHandle(owner::HeldStreams held, Sender<PipelineCommand> sender,
                 std::shared_ptr<device::Parker> parker, OpenedDevices devices,
                 std::shared_ptr<PipelineStats> stats);

  // Declared first so it is released last: the commands sender goes before the set.
  owner::HeldStreams held_;
  Sender<PipelineCommand> sender_;
  std::shared_ptr<device::Parker> parker_;
  OpenedDevices devices_;
  std::shared_ptr<PipelineStats> stats_;
};

}  // namespace zelko::audio::pipeline

#pragma once
// The one message type on the pipeline thread's command channel, and how the
// thread applies each command between frames.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "audio/config.hpp"
#include "audio/debug_tap.hpp"
#include "audio/mixer.hpp"
#include "audio/packet.hpp"
#include "audio/pipeline.hpp"

namespace zelko::audio::pipeline {

namespace cmd {
struct AddPeer {
  std::optional<float> correction_db;  // present: tag 1
  packet::PacketConsumer ring;
  std::shared_ptr<mixer::FriendAudioStats> stats;
  std::int64_t key = 0;
};
struct RemovePeer {
  std::int64_t key = 0;
};
struct SetPeerGain {
  std::int64_t key = 0;
  float gain = 1.0f;
};
struct SetMuted {
  bool on = false;
};
struct SetDeafened {
  bool on = false;
};
struct SetInputGain {
  float gain = 1.0f;
};
struct SetOutputGain {
  float gain = 1.0f;
};
struct SetDenoise {
  bool on = false;
};
struct SetNormalize {
  bool on = false;
};
struct SetTuning {
  Tuning tuning;
};
struct SetGate {
  Gate gate;
};
struct SetAgc {
  bool on = false;
};
struct SetCompressor {
  Compressor mode = Compressor::Off;
};
struct SetExpectedLoss {
  std::uint8_t percent = 0;
};
struct SetBitrate {
  std::uint32_t bits_per_second = 0;
};
struct SetLeveling {
  Leveling leveling = Leveling::Off;
};
struct SetFriendLeveling {
  std::int64_t key = 0;
  std::uint8_t preset = kFollowGlobalLeveling;
};
struct SetEchoGuard {
  bool on = false;
};
struct SetJitter {
  JitterMode mode;
};
struct TestTone {};
struct Cue {
  SoundCue cue = SoundCue::Joined;
};
struct SetSoundsLevel {
  float level = 1.0f;
};
struct SetNoteTap {
  std::optional<RingProducer<float>> ring;
};
struct SetDebugTap {
  std::optional<debugtap::TapProducer> ring;
};
struct SetClipSource {
  std::optional<RingConsumer<float>> ring;
};
}  // namespace cmd

// One command; the tag numbers are what the two ends agree on (AddPeer is 0
// without a starting correction and 1 with one).
struct PipelineCommand {
  std::variant<cmd::AddPeer, cmd::RemovePeer, cmd::SetPeerGain, cmd::SetMuted, cmd::SetDeafened,
               cmd::SetInputGain, cmd::SetOutputGain, cmd::SetDenoise, cmd::SetNormalize, cmd::SetTuning,
               cmd::SetGate, cmd::SetAgc, cmd::SetCompressor, cmd::SetExpectedLoss, cmd::SetBitrate,
               cmd::SetLeveling, cmd::SetFriendLeveling, cmd::SetEchoGuard, cmd::SetJitter, cmd::TestTone,
               cmd::Cue, cmd::SetSoundsLevel, cmd::SetNoteTap, cmd::SetDebugTap, cmd::SetClipSource>
      value;

  std::uint32_t tag() const;
};

// Applies a command to the pipeline; jitter is the mode for friends added later.
void apply_command(AudioPipeline& pipeline, PipelineCommand&& command, JitterMode& jitter);

}  // namespace zelko::audio::pipeline

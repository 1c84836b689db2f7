#pragma once
// EngineCommand: the one message type on the engine's command channel, in its fixed order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "voice/records/config.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

namespace command {

struct Start {
  EngineConfig audio;
};
struct Stop {};
struct SetDebugAudio {
  DebugSettings settings;
};
struct SetRelayedFriends {
  std::vector<UserId> friends;
};
struct DebugSnapshot {
  CaptureReason reason;
};
struct Monitor {
  std::optional<EngineConfig> config;
};  // absent: end monitoring
struct SwitchDevices {
  EngineConfig config;
};
struct Call {
  UserId user;
};
struct RestartIce {
  UserId user;
};
struct Answer {
  UserId user;
  std::string sdp;
};
struct RemoteAnswer {
  UserId user;
  std::string sdp;
};
struct RemoteIce {
  UserId user;
  std::string candidate;
};  // RTCIceCandidateInit as JSON text
struct Close {
  UserId user;
};
struct CloseAll {};
struct SetMuted {
  bool muted;
};
struct SetDeafened {
  bool deafened;
};
struct SetInputGain {
  float gain;
};
struct SetOutputGain {
  float gain;
};
struct SetGain {
  UserId user;
  float gain;
};
struct SetFriendLeveling {
  UserId user;
  std::optional<audio::Leveling> own;
};  // absent: follow the global preset
struct SetDenoise {
  bool on;
};
struct SetNormalize {
  bool on;
};
struct SetTuning {
  audio::Tuning tuning;
};
struct SetGate {
  audio::Gate gate;
};
struct SetAgc {
  bool on;
};
struct SetCompressor {
  audio::Compressor compressor;
};
struct SetLeveling {
  audio::Leveling leveling;
};
struct SetEchoGuard {
  bool on;
};
struct SetJitter {
  audio::JitterMode mode;
};
struct SetMeter {
  bool on;
};
struct TestTone {};
struct Cue {
  audio::SoundCue cue;
};
struct Alert {
  audio::SoundCue cue;
  EngineConfig config;
};
struct SetSoundsLevel {
  float level;
};
struct Record {
  RecordAction action;
};
struct PlayClip {
  std::string id;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // the whole voice-message file
  EngineConfig config;
  std::uint32_t from_ms = 0;
};
struct StopClip {};
// The once-a-second statistics once more, now: AudioStats while the audio is open, then
// every link's PeerStats. The engine lets go of `done` once they are sent, so its
// channel's end tells the caller they all wait in the event channel.
struct ReportStats {
  Sender<bool> done;
};
struct Shutdown {};

}  // namespace command

using EngineCommand =
    std::variant<command::Start, command::Stop, command::SetDebugAudio, command::SetRelayedFriends,
                 command::DebugSnapshot, command::Monitor, command::SwitchDevices, command::Call,
                 command::RestartIce, command::Answer, command::RemoteAnswer, command::RemoteIce,
                 command::Close, command::CloseAll, command::SetMuted, command::SetDeafened,
                 command::SetInputGain, command::SetOutputGain, command::SetGain, command::SetFriendLeveling,
                 command::SetDenoise, command::SetNormalize, command::SetTuning, command::SetGate,
                 command::SetAgc, command::SetCompressor, command::SetLeveling, command::SetEchoGuard,
                 command::SetJitter, command::SetMeter, command::TestTone, command::Cue, command::Alert,
                 command::SetSoundsLevel, command::Record, command::PlayClip, command::StopClip,
                 command::ReportStats, command::Shutdown>;

// The derived debug form, e.g. `Call { user: UserId(7) }`, `SetMuted(true)`, `CloseAll`.
std::string debug_text(const EngineCommand& command);

}  // namespace zelko::voice::engine

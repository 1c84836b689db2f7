#pragma once
// The configuration records that steer the voice engine, with their debug forms.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/config.hpp"

namespace zelko::voice::engine {

// The one TURN server of a call, as the options or the server's list name it; each
// connection gets it as a stack::RTCIceServer (ice_servers). An absent user name or
// password is the empty text; the debug form shows neither.
struct TurnConfig {
  std::string url;
  std::string username;
  std::string credential;  // the TURN password
};

// The ICE settings the engine starts with.
struct VoiceConfig {
  std::vector<std::string> stun;
  std::optional<TurnConfig> turn;
  bool force_relay = false;
};

// The audio set-up every command that opens the devices carries.
struct EngineConfig {
  audio::AudioSource source;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  audio::PipelineConfig pipeline;
  std::uint64_t prime_frames = 6;
};

struct DebugSettings {
  bool on = false;
  bool upload = false;
  std::optional<std::filesystem::path> dir;
};

struct RecordStart {
  EngineConfig config;
};
struct RecordFinish {};
struct RecordCancel {};
using RecordAction = std::variant<RecordStart, RecordFinish, RecordCancel>;

enum class CaptureReason : std::uint8_t { Leaking, Unremoved, HeardEcho, FriendHeard, CallEnd, Dev };

// "leaking", "unremoved", "heard-echo", "friend-heard", "call-end", "dev".
std::string_view capture_reason_text(CaptureReason reason);

std::string debug_text(const TurnConfig& turn);
std::string debug_text(const VoiceConfig& config);
std::string debug_text(const EngineConfig& config);
std::string debug_text(const DebugSettings& settings);
std::string debug_text(const RecordAction& action);
std::string debug_text(CaptureReason reason);

}  // namespace zelko::voice::engine

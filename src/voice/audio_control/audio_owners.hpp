#pragma once
// Who needs the audio devices (the call, the microphone monitor, a clip or voice note, a
// sound alert) and what an owner change asks of the devices; the open-retry schedule and
// the effective microphone mute. Pure: the engine acts on the answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voice/records/config.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

enum class OwnerEvent : std::uint8_t {
  CallStart,
  CallStop,
  MonitorOn,
  MonitorOff,
  ClipOn,
  ClipOff,
  CueOn,
  CueOff
};
enum class OwnerChange : std::uint8_t { Start, Stop, Keep };

std::string_view owner_event_name(OwnerEvent event);     // "CallStart", ...
std::string_view owner_change_name(OwnerChange change);  // "Start", "Stop", "Keep"

// What a Keep decision does with the event's configuration.
enum class KeepAction : std::uint8_t {
  Nothing,    // MonitorOff, ClipOff, CueOff, and configurations another owner's devices outrank
  Ensure,     // make the devices run with the event's configuration
  CallEnded,  // clear our speaking state; reopen the monitor's devices if none are open
};

struct OwnerDecision {
  OwnerChange change = OwnerChange::Keep;
  KeepAction keep = KeepAction::Nothing;  // Keep only
  bool operator==(const OwnerDecision&) const = default;
};

// The four owner flags (the same four the engine's owner names are made of).
struct OwnerFlags {
  bool call = false;
  bool monitor = false;
  bool clip = false;
  bool cue = false;

  bool any() const { return call || monitor || clip || cue; }
  // Applies the event and decides.
  OwnerDecision apply(OwnerEvent event);
};

// The owners' name in logs: "all", "both", "call+clip", "call", "monitor+clip", "monitor",
// "clip", "cue" (only alone) or "none".
std::string_view owners_name(const OwnerFlags& owners);

// The devices close this long after the last owner left, unless an owner comes back.
inline constexpr Duration kIdleClose = std::chrono::milliseconds(400);

// One failed open: what to say and when to try again.
struct OpenFailure {
  bool first = false;  // ERROR and the AudioFailed event; later ones are a WARN
  std::uint32_t attempt = 0;
  Duration retry_in{};
};

// attempt is the count of failed opens before this one: 500 ms, 2 s, then 5 s.
OpenFailure open_failure(std::uint32_t attempt);

// The set-up without the microphone; none when the source already is Silence.
std::optional<EngineConfig> speakers_only_config(const EngineConfig& config);

// The pipeline is muted unless the call owns the audio, the user has not muted and the
// microphone works.
bool effective_mute(const OwnerFlags& owners, bool user_muted, bool speakers_only);

// The error text of an open the developer fault ZELKO_DEV_AUDIO_FAIL makes fail.
std::string dev_audio_fail_text();

}  // namespace zelko::voice::engine

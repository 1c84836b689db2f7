/*
 * Keeps the rules for sharing the audio devices between a call, the microphone monitor, a clip and
 * a sound cue. An event sets or clears one flag, and comparing the flags before and after gives
 * the change asked of the devices. When they stay as they are, a second answer says what becomes
 * of the event's configuration. The other functions are stateless: log names, the retry schedule,
 * a set-up without the microphone and the effective mute.
 */
#include "voice/audio_control/audio_owners.hpp"

namespace zelko::voice::engine {

std::string_view owner_event_name(OwnerEvent event) {
  switch (event) {
    case OwnerEvent::CallStart:
      return "CallStart";
    case OwnerEvent::CallStop:
      return "CallStop";
    case OwnerEvent::MonitorOn:
      return "MonitorOn";
    case OwnerEvent::MonitorOff:
      return "MonitorOff";
    case OwnerEvent::ClipOn:
      return "ClipOn";
    case OwnerEvent::ClipOff:
      return "ClipOff";
    case OwnerEvent::CueOn:
      return "CueOn";
    case OwnerEvent::CueOff:
      return "CueOff";
  }
  return "CueOff";
}

std::string_view owner_change_name(OwnerChange change) {
  switch (change) {
    case OwnerChange::Start:
      return "Start";
    case OwnerChange::Stop:
      return "Stop";
    case OwnerChange::Keep:
      return "Keep";
  }
  return "Keep";
}

OwnerDecision OwnerFlags::apply(OwnerEvent event) {
  // Read before the switch alters a flag: the decision compares presence before the event with
  // presence after it.
  const bool before = any();
  switch (event) {
    case OwnerEvent::CallStart:
    case OwnerEvent::CallStop:
      call = event == OwnerEvent::CallStart;
      break;
    case OwnerEvent::MonitorOn:
    case OwnerEvent::MonitorOff:
      monitor = event == OwnerEvent::MonitorOn;
      break;
    case OwnerEvent::ClipOn:
    case OwnerEvent::ClipOff:
      clip = event == OwnerEvent::ClipOn;
      break;
    case OwnerEvent::CueOn:
    case OwnerEvent::CueOff:
      cue = event == OwnerEvent::CueOn;
      break;
  }
  // The cue is left out because it ranks lowest: it only counts below once no other owner is left.
  const bool main = call || monitor || clip;
  OwnerChange change = OwnerChange::Keep;
  if (main) {
    change = before ? OwnerChange::Keep : OwnerChange::Start;
  } else if (before) {
    // ClipOff while a cue sounds gives Keep, so the cue is not cut short; CueOff as the last owner
    // gives Stop.
    change = cue ? OwnerChange::Keep : OwnerChange::Stop;
  } else {
    // With no owner before, only CueOn can get here and Start. A stray CallStop changes nothing,
    // yet still goes on to CallEnded below.
    change = cue ? OwnerChange::Start : OwnerChange::Keep;
  }
  // Start and Stop leave keep at Nothing, so the switch below only serves events that leave the
  // devices as they are.
  if (change != OwnerChange::Keep) return {change, KeepAction::Nothing};
  // A configuration counts only for the strongest owner present: call, monitor, clip, cue.
  KeepAction keep = KeepAction::Nothing;
  switch (event) {
    case OwnerEvent::CallStart:
      keep = KeepAction::Ensure;
      break;
    case OwnerEvent::CallStop:
      keep = KeepAction::CallEnded;
      break;
    case OwnerEvent::MonitorOn:
      keep = call ? KeepAction::Nothing : KeepAction::Ensure;
      break;
    case OwnerEvent::ClipOn:
      keep = call || monitor ? KeepAction::Nothing : KeepAction::Ensure;
      break;
    case OwnerEvent::CueOn:
      // A cue during a call must not replace the call's configuration; a second cue with no other
      // owner may bring its own.
      keep = main ? KeepAction::Nothing : KeepAction::Ensure;
      break;
    case OwnerEvent::MonitorOff:
    case OwnerEvent::ClipOff:
    case OwnerEvent::CueOff:
      break;
  }
  return {OwnerChange::Keep, keep};
}

std::string_view owners_name(const OwnerFlags& o) {
  // Tested from the largest combination down: with the single names first, a call with a clip
  // would be logged as just "call".
  if (o.call && o.monitor && o.clip) return "all";
  if (o.call && o.monitor) return "both";
  if (o.call && o.clip) return "call+clip";
  if (o.call) return "call";
  if (o.monitor && o.clip) return "monitor+clip";
  if (o.monitor) return "monitor";
  if (o.clip) return "clip";
  if (o.cue) return "cue";
  return "none";
}

OpenFailure open_failure(std::uint32_t attempt) {
  using std::chrono::milliseconds;
  const Duration delay = attempt == 0   ? milliseconds(500)
                         : attempt == 1 ? milliseconds(2000)
                                        : milliseconds(5000);
  return {attempt == 0, attempt, delay};
}

std::optional<EngineConfig> speakers_only_config(const EngineConfig& config) {
  if (std::holds_alternative<audio::AudioSource::Silence>(config.source.value)) return std::nullopt;
  std::optional<EngineConfig> quiet(std::in_place, config);
  quiet->input_device = std::nullopt;
  quiet->source = audio::AudioSource{audio::AudioSource::Silence{}};
  return quiet;
}

bool effective_mute(const OwnerFlags& owners, bool user_muted, bool speakers_only) {
  // With only the monitor or a clip present this is true, whatever the user's own mute says.
  return !(owners.call && !user_muted && !speakers_only);
}

std::string dev_audio_fail_text() {
  return "Failed to get audio client: Cannot change thread mode after it is set. {}\n"
         "             (os error -2147417850) [ZELKO_DEV_AUDIO_FAIL]";
}

}  // namespace zelko::voice::engine

// The device session's commands: owners, settings remembered and forwarded to the open
// pipeline, alerts, cues, the test tone, debug audio, voice notes and clips.
#include "base/log.hpp"
#include "voice/audio_control/alerts.hpp"
#include "voice/call_audio/device_session.hpp"
#include "voice/records/engine_log.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;
namespace cmd = audio::pipeline::cmd;

// How long the monitor stays an owner after being turned off, so that turning it straight back on
// does not touch the devices.
constexpr Duration kMonitorLinger = 300ms;

// The commands that act on the devices as they are wait for an open under way. Settings
// are remembered and replayed to the new pipeline, and the links' commands need no devices.
bool waits_for_open(const EngineCommand& c) {
  using namespace command;
  // A new command that reads or changes audio_ belongs in this list; otherwise it finds no
  // pipeline during a background open, and its effect may be lost.
  return std::holds_alternative<Start>(c) || std::holds_alternative<Stop>(c) ||
         std::holds_alternative<Monitor>(c) || std::holds_alternative<SwitchDevices>(c) ||
         std::holds_alternative<Alert>(c) || std::holds_alternative<Cue>(c) ||
         std::holds_alternative<TestTone>(c) || std::holds_alternative<DebugSnapshot>(c) ||
         std::holds_alternative<Record>(c) || std::holds_alternative<PlayClip>(c) ||
         std::holds_alternative<StopClip>(c);
}

}  // namespace

// May move the contents out of the command, so after a true result the caller must not read them.
// False can come only from apply_setting, which leaves an unknown command untouched.
bool DeviceSession::handle_command(EngineCommand& command) {
  ZELKO_ASSERT_OWNER(owner_);
  using namespace command;
  // Settling blocks until the devices have opened, so it is done only for commands that depend on
  // the outcome.
  if (opening_ && waits_for_open(command)) settle_open();
  if (auto* c = std::get_if<Start>(&command)) {
    update_audio_owners(OwnerEvent::CallStart, std::move(c->audio));
  } else if (std::holds_alternative<Stop>(command)) {
    update_audio_owners(OwnerEvent::CallStop, std::nullopt);
  } else if (auto* c = std::get_if<Monitor>(&command)) {
    monitor(std::move(c->config));
  } else if (auto* c = std::get_if<SwitchDevices>(&command)) {
    switch_devices(std::move(c->config));
  } else if (auto* c = std::get_if<Alert>(&command)) {
    play_alert(c->cue, std::move(c->config));
  } else if (auto* c = std::get_if<SetMuted>(&command)) {
    // The user's own choice is stored, while send_mute sends the effective one, which also weighs
    // the owners and speakers-only mode. Sending the plain flag here could undo a mute they
    // require.
    settings_.muted = c->muted;
    if (audio_) send_mute();
  } else if (auto* c = std::get_if<Cue>(&command)) {
    ZLOG_DEBUG(kTarget, "cue", log::field("cue", audio::debug_text(c->cue)), log::field("open", open()));
    // Takes no hold on the devices, unlike an alert: with none open the cue is dropped, not played
    // later.
    send({cmd::Cue{c->cue}});
  } else if (std::holds_alternative<TestTone>(command)) {
    ZLOG_DEBUG(kTarget, "test tone", log::field("open", open()),
               log::field("wanted_by", owners_name(owners_)));
    send({cmd::TestTone{}});
  } else if (auto* c = std::get_if<SetDebugAudio>(&command)) {
    set_debug_audio(std::move(c->settings));
  } else if (auto* c = std::get_if<DebugSnapshot>(&command)) {
    debug_snapshot(c->reason);
  } else if (auto* c = std::get_if<Record>(&command)) {
    if (auto* start = std::get_if<RecordStart>(&c->action)) {
      media_.start_voice_note(start->config);
    } else {
      // Any action other than start or finish counts as a cancel.
      media_.end_voice_note_tap(std::holds_alternative<RecordFinish>(c->action) ? NoteEnd::Finish
                                                                                : NoteEnd::Cancel);
    }
  } else if (auto* c = std::get_if<PlayClip>(&command)) {
    media_.play_clip(c->id, std::move(c->bytes), c->config, c->from_ms);
  } else if (std::holds_alternative<StopClip>(command)) {
    media_.stop_clip();
  } else {
    return apply_setting(command);
  }
  return true;
}

// Stored first; sent only while a pipeline is open, and replayed to the next one.
bool DeviceSession::apply_setting(EngineCommand& command) {
  using namespace command;
  AudioSettings& s = settings_;
  if (auto* c = std::get_if<SetDeafened>(&command)) {
    s.deafened = c->deafened;
    send({cmd::SetDeafened{c->deafened}});
  } else if (auto* c = std::get_if<SetInputGain>(&command)) {
    s.input_gain = c->gain;
    send({cmd::SetInputGain{c->gain}});
  } else if (auto* c = std::get_if<SetOutputGain>(&command)) {
    s.output_gain = c->gain;
    send({cmd::SetOutputGain{c->gain}});
  } else if (auto* c = std::get_if<SetGain>(&command)) {
    // Kept by user, not by link, so it can be stored for someone who is not connected and is
    // replayed with every new pipeline.
    s.peer_gains[c->user] = c->gain;
    send({cmd::SetPeerGain{c->user.value(), c->gain}});
  } else if (auto* c = std::get_if<SetFriendLeveling>(&command)) {
    // An empty value means the friend follows the global leveling. The entry is erased rather than
    // stored empty, and the running pipeline is told through the special follow value.
    if (c->own) {
      s.friend_leveling[c->user] = c->own;
    } else {
      s.friend_leveling.erase(c->user);
    }
    send({cmd::SetFriendLeveling{
        c->user.value(), c->own ? static_cast<std::uint8_t>(*c->own) : audio::kFollowGlobalLeveling}});
  } else if (auto* c = std::get_if<SetDenoise>(&command)) {
    s.denoise = c->on;
    send({cmd::SetDenoise{c->on}});
  } else if (auto* c = std::get_if<SetNormalize>(&command)) {
    s.normalize = c->on;
    send({cmd::SetNormalize{c->on}});
  } else if (auto* c = std::get_if<SetTuning>(&command)) {
    // Clamped before it is stored, so the open pipeline and every later replay get the same values
    // within range.
    s.tuning = c->tuning.clamped();
    send({cmd::SetTuning{s.tuning}});
  } else if (auto* c = std::get_if<SetGate>(&command)) {
    s.gate = c->gate;
    send({cmd::SetGate{c->gate}});
  } else if (auto* c = std::get_if<SetAgc>(&command)) {
    s.agc = c->on;
    send({cmd::SetAgc{c->on}});
  } else if (auto* c = std::get_if<SetCompressor>(&command)) {
    s.compressor = c->compressor;
    send({cmd::SetCompressor{c->compressor}});
  } else if (auto* c = std::get_if<SetLeveling>(&command)) {
    ZLOG_DEBUG(kTarget, "leveling", log::field("preset", audio::debug_text(c->leveling)),
               log::field("open", open()));
    s.leveling = c->leveling;
    send({cmd::SetLeveling{c->leveling}});
  } else if (auto* c = std::get_if<SetEchoGuard>(&command)) {
    s.echo_guard = c->on;
    send({cmd::SetEchoGuard{c->on}});
  } else if (auto* c = std::get_if<SetJitter>(&command)) {
    // From here on the stored mode is present, so it is also sent to each later pipeline.
    s.jitter = c->mode.clamped();
    send({cmd::SetJitter{*s.jitter}});
  } else if (auto* c = std::get_if<SetSoundsLevel>(&command)) {
    s.sounds_level = c->level;
    send({cmd::SetSoundsLevel{c->level}});
  } else {
    return false;
  }
  return true;
}

// Turning on takes effect at once, turning off only after the linger. Off at 0 ms and on again at
// 200 ms clears the 300 ms deadline, so the monitor never stops being an owner.
void DeviceSession::monitor(std::optional<EngineConfig> config) {
  if (config) {
    monitor_off_at_.reset();
    // Remembered beyond this event, because the end of a call may have to open the devices for the
    // monitor alone.
    monitor_config_ = *config;
    update_audio_owners(OwnerEvent::MonitorOn, std::move(config));
  } else if (owners_.monitor && !monitor_off_at_) {
    monitor_off_at_ = clock_() + kMonitorLinger;
  }
}

void DeviceSession::play_alert(audio::SoundCue cue, EngineConfig config) {
  // The microphone is taken out of the set-up, so a sound alone does not open it. This open never
  // runs in the background, so audio_ tells right away whether it worked.
  update_audio_owners(OwnerEvent::CueOn, without_microphone(std::move(config)));
  if (!audio_) {
    ZLOG_WARN(kTarget, "the speakers could not open for a sound", log::field("cue", audio::debug_text(cue)));
    // The ownership is given back here because no cue-off deadline has been set to do it. Without
    // this the alert would count as an owner indefinitely and keep the open retries going for a
    // sound that is already missed.
    update_audio_owners(OwnerEvent::CueOff, std::nullopt);
    return;
  }
  ZLOG_INFO(kTarget, "alert", log::field("cue", audio::debug_text(cue)),
            log::field("wanted_by", owners_name(owners_)));
  send({cmd::Cue{cue}});
  // The deadline already pending is passed in too, since an earlier alert may still be playing
  // when this one starts.
  cue_off_at_ = cue_off_at(cue_off_at_, clock_(), cue);
}

}  // namespace zelko::voice::engine

// Debug audio, voice notes and clips: the threads the device session starts, the rings it
// hands the pipeline and the notices those threads send back.
#include <pthread.h>

#include <system_error>

#include "audio/debug_tap.hpp"
#include "audio/voice_note.hpp"
#include "base/log.hpp"
#include "voice/audio_control/debug_audio.hpp"
#include "voice/call_audio/device_session.hpp"
#include "voice/records/engine_log.hpp"

namespace zelko::voice::engine {
namespace {

namespace cmd = audio::pipeline::cmd;

// Turns the clip thread's outcome into the engine's own; whatever is neither a recording nor a
// failure counts as cancelled.
NoteOutcome engine_outcome(audio::clip::NoteOutcome outcome) {
  if (auto* rec = std::get_if<audio::clip::NoteRecorded>(&outcome))
    return RecordedNote{std::move(rec->file), std::move(rec->waveform), rec->ms, rec->auto_stopped};
  if (auto* failed = std::get_if<audio::clip::NoteFailed>(&outcome))
    return NoteFailed{std::move(failed->error)};
  return NoteCancelled{};
}

}  // namespace

// Starts a named helper thread; the system's text when it cannot start.
template <class F>
Result<void> DeviceSession::start_helper(const char* name, F body) {
  // Collects helpers that have already finished, so the list does not grow by one thread with each
  // note or clip.
  join_helpers(false);
  // Shared by the thread and its list entry, so the flag stays valid whichever of the two goes
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name, done, body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      body();
      // Pairs with the acquire load in join_helpers: once the flag is seen, the body has returned
      // and a join waits only for the thread's last steps.
      done->store(true, std::memory_order_release);
    });
    helpers_.push_back(HelperThread{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    // std::thread throws when the system refuses a thread; the body goes with whatever it
    // captured, and helpers_ gains no entry.
    return std::unexpected(Error::from_os(e.code().value()));
  }
  return {};
}

// With `all` set this blocks until each helper's body returns; without it, running helpers are
// left alone.
void DeviceSession::join_helpers(bool all) {
  std::erase_if(helpers_, [all](HelperThread& h) {
    if (!all && !h.done->load(std::memory_order_acquire)) return false;
    // Destroying a thread that is still joinable ends the program through std::terminate, so the
    // join comes before the erase.
    h.thread.join();
    return true;
  });
}

// Moves out of the notice only in a branch that matched; on false it is intact and can be offered
// to another handler.
bool DeviceSession::on_notice(EngineNotice& notice) {
  ZELKO_ASSERT_OWNER(owner_);
  if (auto* n = std::get_if<DebugCaptureNotice>(&notice)) {
    engine::on_debug_capture(
        debug_settings_, std::move(n->capture), [this](EngineEvent e) { emit(std::move(e)); },
        std::chrono::system_clock::now());
  } else if (auto* n = std::get_if<VoiceNoteDone>(&notice)) {
    media_.on_voice_note_done(n->generation, std::move(n->outcome));
  } else if (auto* n = std::get_if<VoiceNoteLevelNotice>(&notice)) {
    // A level of generation 4 may still be queued when generation 5 is current; it is dropped, yet
    // counts as handled.
    if (media_.note_generation() == n->generation) emit(event::VoiceNoteLevel{n->level});
  } else if (auto* n = std::get_if<ClipDone>(&notice)) {
    media_.on_clip_done(n->generation, std::move(n->error));
  } else if (auto* n = std::get_if<AudioOpenDone>(&notice)) {
    // Only the open now under way is settled; the end of an earlier one is swallowed here.
    if (opening_ && opening_->sequence == n->sequence) settle_open();
  } else {
    return false;
  }
  return true;
}

// ---- debug audio

void DeviceSession::set_debug_audio(DebugSettings settings) {
  ZLOG_INFO(kTarget, "audio debug mode", log::field("on", settings.on), log::field("upload", settings.upload),
            log::field("dir", settings.dir ? settings.dir->string() : std::string()));
  // Stored before the call below, which reads the setting to choose its step.
  debug_settings_ = std::move(settings);
  start_debug_audio();
}

// Only posts a request to the recorder thread; a capture comes back later through on_notice as a
// DebugCaptureNotice.
void DeviceSession::debug_snapshot(CaptureReason reason) {
  if (debug_recorder_) {
    (void)debug_recorder_->send(debugaudio::CutRequest{reason});
  } else {
    ZLOG_DEBUG(kTarget, "audio debug: nothing recording", log::field("reason", capture_reason_text(reason)));
  }
}

void DeviceSession::stop_recorder(bool final) {
  if (!debug_recorder_) return;
  (void)debug_recorder_->send(debugaudio::StopRecorder{final});
  // Does not wait for the thread, which a later join_helpers collects; the empty optional tells
  // start_debug_audio that no recorder is running.
  debug_recorder_.reset();
}

// Serves stopping as well as starting: the step is worked out afresh from the setting, the call,
// the open audio and a recorder already running.
void DeviceSession::start_debug_audio() {
  const DebugAudioStep step =
      debug_audio_step(debug_settings_.on, owners_.call, audio_ != nullptr, debug_recorder_.has_value());
  if (step.kind == DebugAudioStep::Kind::Stop) {
    // Takes the tap out of the pipeline before the recorder, its reader, is told to stop.
    if (step.tap_off) send({cmd::SetDebugTap{std::nullopt}});
    stop_recorder(step.final);
    return;
  }
  if (step.kind != DebugAudioStep::Kind::Start) return;
  auto [tap_producer, tap_consumer] = audio::debugtap::make_tap_ring();
  auto [control_sender, control_receiver] = debugaudio::make_control_channel();
  // Relies on a Start step being given only while audio_ is set, which is why debug_audio_step is
  // told so.
  const auto& devices = audio_->pipeline->devices();
  audio::debugtap::CaptureMeta meta{"", devices.input_label, devices.output_name};
  // The recorder is built on its own thread; its callback borrows `notices` from the closure,
  // which outlives the recorder loop.
  auto started = start_helper(
      "zelko-audio-debug", [tap = std::move(tap_consumer), meta = std::move(meta),
                            control = std::move(control_receiver), notices = notices_]() mutable {
        debugaudio::Recorder recorder(std::move(tap), std::move(meta), [&notices](DebugCapture capture) {
          post_notice(notices, DebugCaptureNotice{std::move(capture)});
        });
        debugaudio::recorder_loop(recorder, control);
      });
  if (!started) {
    ZLOG_WARN(kTarget, "audio debug: recorder did not start", log::field("error", started.error().display()));
    return;
  }
  // Sent only once the reader's thread exists. After a failed start the pipeline gets no tap and
  // debug_recorder_ stays empty, so a later call can try again.
  send({cmd::SetDebugTap{std::move(tap_producer)}});
  debug_recorder_.emplace(std::move(control_sender));
  ZLOG_INFO(kTarget, "audio debug: recording the last 20 s");
}

// ---- voice notes and clips

bool DeviceSession::clip_owner_on(const EngineConfig& config) {
  update_audio_owners(OwnerEvent::ClipOn, config);
  // Tells whether audio is there after the owner change, so the caller can give up when the
  // devices are not.
  return audio_ != nullptr;
}

void DeviceSession::clip_owner_off() { update_audio_owners(OwnerEvent::ClipOff, std::nullopt); }

// Splits one ring: the pipeline gets the writing end and note_ring_ keeps the reading end until
// start_recorder takes it, so this must run first.
void DeviceSession::set_note_tap(bool on) {
  if (!on) {
    note_ring_.reset();
    send({cmd::SetNoteTap{std::nullopt}});
    return;
  }
  auto [producer, consumer] = make_ring<float>(audio::clip::kNoteRingSamples);
  note_ring_.emplace(std::move(consumer));
  send({cmd::SetNoteTap{std::move(producer)}});
}

// The mirror of set_note_tap: here the player thread writes and the pipeline reads, so the
// producer is the end kept back.
void DeviceSession::set_clip_source(bool on) {
  if (!on) {
    clip_ring_.reset();
    send({cmd::SetClipSource{std::nullopt}});
    return;
  }
  auto [producer, consumer] = make_ring<float>(audio::clip::kClipRingSamples);
  clip_ring_.emplace(std::move(producer));
  send({cmd::SetClipSource{std::move(consumer)}});
}

Result<void> DeviceSession::start_recorder(NoteControl control, std::uint64_t generation) {
  if (!note_ring_) return std::unexpected(Error("no voice-note ring"));
  RingConsumer<float> ring = std::move(*note_ring_);
  // A moved-from optional still holds a value; the reset makes a second start without a new ring
  // fail at the check above.
  note_ring_.reset();
  // Each callback owns its copy of the notice sender, so neither reaches back into the session
  // from the recorder's thread.
  audio::clip::NoteNotices notices{
      [n = notices_](std::uint64_t gen, float level) mutable {
        post_notice(n, VoiceNoteLevelNotice{gen, level});
      },
      [n = notices_](std::uint64_t gen, audio::clip::NoteOutcome outcome) mutable {
        post_notice(n, VoiceNoteDone{gen, engine_outcome(std::move(outcome))});
      }};
  return start_helper("zelko-voice-note", [notices = std::move(notices), ring = std::move(ring),
                                           control = std::move(control), generation]() mutable {
    audio::clip::record_thread(std::move(notices), std::move(ring), std::move(control), generation);
  });
}

Result<void> DeviceSession::start_player(SharedBytes bytes, StopFlag stop, std::uint64_t token,
                                         std::uint32_t from_ms) {
  // Needs set_clip_source(true) before each start, since the ring is handed over to the player
  // thread for good.
  if (!clip_ring_) return std::unexpected(Error("no clip ring"));
  RingProducer<float> ring = std::move(*clip_ring_);
  clip_ring_.reset();
  // An outcome without an error becomes a ClipDone without text; the generation it carries is the
  // one play_thread reports.
  auto done = [n = notices_](std::uint64_t gen, audio::clip::ClipOutcome outcome) mutable {
    post_notice(n, ClipDone{gen, outcome ? std::nullopt : std::optional(outcome.error().display())});
  };
  return start_helper("zelko-voice-play",
                      [bytes = std::move(bytes), ring = std::move(ring), stop = std::move(stop),
                       done = std::move(done), token, from_ms]() mutable {
                        audio::clip::play_thread(std::move(bytes), std::move(ring), std::move(stop),
                                                 std::move(done), token, from_ms);
                      });
}

// Decodes on the calling thread, with no helper and no pipeline; nothing sets `stop`, so the call
// lasts until the decoder returns.
Result<void> DeviceSession::probe_clip(const std::vector<std::uint8_t>& bytes) {
  // A ring nobody reads: the decoder stops at its first frame, so only the verdict is made.
  auto [producer, consumer] = make_ring<float>(1);
  { auto dropped = std::move(consumer); }
  const std::atomic<bool> stop{false};
  return audio::clip::decode_voice_note(bytes, producer, stop, 0);
}

}  // namespace zelko::voice::engine

/*
 * Runs voice-note recording and clip playback on top of a host that owns the devices, the worker
 * starts and the events. Both share a single clip owner, which is given back once neither is
 * active. Starting follows a fixed order: take the owner, connect the pipeline, start the worker
 * and only then store the state. Each start draws a number from one shared counter, and a worker's
 * final report counts only if its number is still the current one.
 */
#include "voice/audio_control/notes_clips.hpp"

#include "base/log.hpp"
#include "voice/audio_control/alerts.hpp"

namespace zelko::voice::engine {
namespace {

constexpr std::string_view kMediaTarget = "zelko_client::voice::engine";

}  // namespace

std::optional<std::string> NotesClips::playing() const {
  return clip_ ? std::optional(clip_->id) : std::nullopt;
}

void NotesClips::release_owner() {
  // Callers must clear note_ or clip_ first, otherwise the owner stays held. Asking the host
  // whether the owner is present avoids giving it back twice.
  if (!note_ && !clip_ && host_.clip_owner_present()) host_.clip_owner_off();
}

void NotesClips::note_failed(std::string message) { host_.emit(event::VoiceNote{std::move(message)}); }

void NotesClips::clip_ended(const std::string& id, std::optional<std::string> error) {
  host_.emit(event::ClipState{id, std::move(error)});
}

void NotesClips::start_voice_note(const EngineConfig& config) {
  // A second start is ignored without an event, even while an ended note still awaits its
  // recorder's report.
  if (note_) return;
  stop_clip();
  if (!host_.clip_owner_on(config)) {
    note_failed("the microphone could not open");
    release_owner();
    return;
  }
  host_.set_note_tap(true);
  const std::uint64_t generation = ++media_generation_;
  auto control = std::make_shared<std::atomic<std::uint8_t>>(kNoteRecord);
  if (auto started = host_.start_recorder(control, generation); !started) {
    host_.set_note_tap(false);
    note_failed("could not record: " + started.error().display());
    release_owner();
    return;
  }
  ZLOG_INFO(kMediaTarget, "voice note recording", log::field("generation", generation));
  // Stored only after the recorder has started, so on the failure paths above release_owner sees
  // no note and can let go.
  note_ = Note{std::move(control), generation};
}

void NotesClips::end_voice_note_tap(NoteEnd how) {
  if (!note_) return;
  // The microphone stops feeding the ring before the recorder is told to end.
  if (host_.pipeline_open()) host_.set_note_tap(false);
  // note_ and the owner stay until on_voice_note_done brings the outcome; this only tells the
  // recorder how to end.
  note_->control->store(how == NoteEnd::Finish ? kNoteFinish : kNoteCancel, std::memory_order_release);
}

void NotesClips::on_voice_note_done(std::uint64_t generation, NoteOutcome outcome) {
  // If note 3 has finished and note 5 is recording, a late report numbered 3 must not end note 5.
  if (!note_ || note_->generation != generation) return;  // a stale report
  note_.reset();
  if (host_.pipeline_open()) host_.set_note_tap(false);
  if (auto* failed = std::get_if<NoteFailed>(&outcome)) {
    ZLOG_WARN(kMediaTarget, "voice note failed", log::field("error", failed->message));
    note_failed(std::move(failed->message));
  } else if (auto* note = std::get_if<RecordedNote>(&outcome)) {
    ZLOG_INFO(kMediaTarget, "voice note recorded", log::field("ms", note->length_ms),
              log::field("bytes", note->file.size()), log::field("auto", note->auto_stopped));
    host_.emit(event::VoiceNote{std::move(*note)});
  } else {
    ZLOG_INFO(kMediaTarget, "voice note cancelled");
  }
  release_owner();
}

void NotesClips::play_clip(const std::string& id, SharedBytes bytes, const EngineConfig& config,
                           std::uint32_t from_ms) {
  // The probe below dereferences the pointer, so null becomes an empty buffer and takes the
  // ordinary probe path.
  if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>();
  // Probed before anything is stopped, so an unreadable clip leaves the one now playing alone.
  if (auto probed = host_.probe_clip(*bytes); !probed) {
    clip_ended(id, probed.error().display());
    return;
  }
  if (clip_ && clip_->id == id) {
    // The same clip again: restart it without a ClipState in between.
    clip_->stop->store(true, std::memory_order_release);
    if (host_.pipeline_open()) host_.set_clip_source(false);
    // The owner is deliberately not released here, as the restart needs it at once. The old
    // player's report will no longer match a token and is dropped.
    clip_.reset();
  } else {
    stop_clip();
  }
  if (!host_.clip_owner_on(without_microphone(config))) {
    clip_ended(id, "the speakers could not open");
    release_owner();
    return;
  }
  host_.set_clip_source(true);
  const std::uint64_t token = ++media_generation_;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The source is connected before the player starts, so a failed start has to disconnect it
  // again.
  if (auto started = host_.start_player(std::move(bytes), stop, token, from_ms); !started) {
    host_.set_clip_source(false);
    clip_ended(id, "could not play: " + started.error().display());
    release_owner();
    return;
  }
  ZLOG_INFO(kMediaTarget, "voice note playing", log::field("generation", token), log::field("id", id),
            log::field("from_ms", from_ms));
  clip_ = Clip{id, std::move(stop), token};
}

void NotesClips::stop_clip() {
  if (!clip_) return;
  Clip clip = std::move(*clip_);
  // Cleared before the event and the release: release_owner needs clip_ empty, and the local copy
  // still supplies the id and the stop flag.
  clip_.reset();
  clip.stop->store(true, std::memory_order_release);
  if (host_.pipeline_open()) host_.set_clip_source(false);
  clip_ended(clip.id, std::nullopt);
  release_owner();
}

void NotesClips::on_clip_done(std::uint64_t token, std::optional<std::string> error) {
  // After stop_clip or a restart the old player may still report; the token check keeps that from
  // ending the new clip or sending a second ClipState.
  if (!clip_ || clip_->token != token) return;  // a stale report
  Clip clip = std::move(*clip_);
  clip_.reset();
  if (host_.pipeline_open()) host_.set_clip_source(false);
  clip_ended(clip.id, std::move(error));
  release_owner();
}

}  // namespace zelko::voice::engine

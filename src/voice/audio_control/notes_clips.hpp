#pragma once
// Voice notes and clip playback: when the engine takes and gives back the "clip" audio
// owner, taps the microphone into a note, feeds a clip into the output, and what it reports.
// The engine does the work behind MediaHost; this object keeps the state and the order.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "voice/records/config.hpp"
#include "voice/records/event.hpp"

namespace zelko::voice::engine {

using NoteControl = std::shared_ptr<std::atomic<std::uint8_t>>;  // 0 record, 1 finish, 2 cancel
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint8_t kNoteRecord = 0;
inline constexpr std::uint8_t kNoteFinish = 1;
inline constexpr std::uint8_t kNoteCancel = 2;

struct NoteCancelled {};
struct NoteFailed {
  std::string message;
};
using NoteOutcome = std::variant<RecordedNote, NoteCancelled, NoteFailed>;

class MediaHost {
 public:
  virtual ~MediaHost() = default;
  // Adds the clip owner with this set-up; true when a pipeline is open afterwards.
  virtual bool clip_owner_on(const EngineConfig& config) = 0;
  virtual void clip_owner_off() = 0;
  virtual bool clip_owner_present() const = 0;
  virtual bool pipeline_open() const = 0;
  // A fresh note ring whose producer end the pipeline fills (on), or none (off).
  virtual void set_note_tap(bool on) = 0;
  // A fresh clip ring whose consumer end the pipeline mixes in (on), or none (off).
  virtual void set_clip_source(bool on) = 0;
  // "zelko-voice-note" on the note ring's consumer end.
  virtual Result<void> start_recorder(NoteControl control, std::uint64_t generation) = 0;
  // "zelko-voice-play" on the clip ring's producer end.
  virtual Result<void> start_player(SharedBytes bytes, StopFlag stop, std::uint64_t token,
                                    std::uint32_t from_ms) = 0;
  // The probe's failure when the bytes are no playable voice message.
  virtual Result<void> probe_clip(const std::vector<std::uint8_t>& bytes) = 0;
  virtual void emit(EngineEvent event) = 0;
};

enum class NoteEnd : std::uint8_t { Finish, Cancel };

class NotesClips {
 public:
  explicit NotesClips(MediaHost& host) : host_(host) {}

  void start_voice_note(const EngineConfig& config);
  void end_voice_note_tap(NoteEnd how);
  void on_voice_note_done(std::uint64_t generation, NoteOutcome outcome);
  void play_clip(const std::string& id, SharedBytes bytes, const EngineConfig& config, std::uint32_t from_ms);
  void stop_clip();
  void on_clip_done(std::uint64_t token, std::optional<std::string> error);

  bool recording() const { return note_.has_value(); }
  std::optional<std::uint64_t> note_generation() const {
    return note_ ? std::optional(note_->generation) : std::nullopt;
  }
  std::optional<std::string> playing() const;
  std::uint64_t media_generation() const { return media_generation_; }

 private:
  struct Note {
    NoteControl control;
    std::uint64_t generation;
  };
  struct Clip {
    std::string id;
    StopFlag stop;
    std::uint64_t token;
  };

  void release_owner();
  void note_failed(std::string message);
  void clip_ended(const std::string& id, std::optional<std::string> error);

  MediaHost& host_;
  std::optional<Note> note_;
  std::optional<Clip> clip_;
  std::uint64_t media_generation_ = 0;
};

}  // namespace zelko::voice::engine

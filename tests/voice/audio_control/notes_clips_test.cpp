// The voice note and clip state machine against a host that records what it is asked.
#include "voice/audio_control/notes_clips.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelko::voice::engine {
namespace {

// Records every call as a short word; the devices open unless told otherwise.
class RecordingHost : public MediaHost {
 public:
  std::vector<std::string> calls;
  bool devices_work = true;
  bool threads_start = true;
  bool clip_owner = false;
  // Sticks once true: clip_owner_off leaves it set, so a test that needs a failed open after a
  // good one must clear it by hand.
  bool open = false;
  std::optional<std::string> probe_error;
  NoteControl last_control;
  StopFlag last_stop;
  std::optional<audio::AudioSource> last_source;

  // Returns the open state, not devices_work, so a host that is already open still succeeds when
  // devices_work is false.
  bool clip_owner_on(const EngineConfig& config) override {
    calls.push_back("owner+");
    clip_owner = true;
    last_source = config.source;
    open = open || devices_work;
    return open;
  }
  void clip_owner_off() override {
    calls.push_back("owner-");
    clip_owner = false;
  }
  bool clip_owner_present() const override { return clip_owner; }
  bool pipeline_open() const override { return open; }
  void set_note_tap(bool on) override { calls.push_back(on ? "tap+" : "tap-"); }
  void set_clip_source(bool on) override { calls.push_back(on ? "source+" : "source-"); }
  // Logs the call and keeps the control before it can fail, so a failed start still leaves
  // "recorder N" in the list.
  Result<void> start_recorder(NoteControl control, std::uint64_t generation) override {
    calls.push_back("recorder " + std::to_string(generation));
    last_control = std::move(control);
    if (!threads_start) return std::unexpected(Error::from_os(11));
    return {};
  }
  Result<void> start_player(SharedBytes, StopFlag stop, std::uint64_t token, std::uint32_t from_ms) override {
    calls.push_back("player " + std::to_string(token) + " from " + std::to_string(from_ms));
    last_stop = std::move(stop);
    if (!threads_start) return std::unexpected(Error::from_os(11));
    return {};
  }
  // Leaves no word in calls, so a refused clip shows up only through the event it causes.
  Result<void> probe_clip(const std::vector<std::uint8_t>&) override {
    if (probe_error) return fail(*probe_error);
    return {};
  }
  // A ClipState without an error becomes just "clip-state c1"; with one, the text follows a colon.
  // The exact list comparisons therefore also check that no error was attached.
  void emit(EngineEvent event) override {
    if (auto* c = std::get_if<event::ClipState>(&event)) {
      calls.push_back("clip-state " + c->id + (c->error ? ": " + *c->error : ""));
    } else if (auto* n = std::get_if<event::VoiceNote>(&event)) {
      if (auto* text = std::get_if<std::string>(&n->outcome)) {
        calls.push_back("note-failed: " + *text);
      } else {
        calls.push_back("note " + std::to_string(std::get<RecordedNote>(n->outcome).length_ms) + " ms");
      }
    } else {
      calls.push_back("other event");
    }
  }
  // Hands over the calls and empties the list, so each check sees only what happened since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

class NotesClipsTest : public ::testing::Test {
 protected:
  // Declared before media, which is built from it, so the host is constructed first and destroyed
  // last.
  RecordingHost host;
  NotesClips media{host};
  EngineConfig config;
  // The host's probe and player ignore the contents, so any non-null bytes will do.
  SharedBytes bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
};

TEST_F(NotesClipsTest, ANoteRecordsFinishesAndReports) {
  media.start_voice_note(config);
  media.start_voice_note(config);  // ignored while recording
  EXPECT_EQ(host.take(), (Calls{"owner+", "tap+", "recorder 1"}));
  // Finishing only closes the tap and sets the control. The owner stays until the recorder reports
  // back, which is why "owner-" is missing here.
  media.end_voice_note_tap(NoteEnd::Finish);
  EXPECT_EQ(host.take(), (Calls{"tap-"}));
  EXPECT_EQ(host.last_control->load(), kNoteFinish);
  media.on_voice_note_done(7, NoteCancelled{});  // another generation: stale
  EXPECT_TRUE(host.take().empty());
  // The matching generation ends the note: the tap is switched off again although Finish already
  // did so, and the event goes out before the owner is released.
  media.on_voice_note_done(1, RecordedNote{{1}, {}, 1500, false});
  EXPECT_EQ(host.take(), (Calls{"tap-", "note 1500 ms", "owner-"}));
  EXPECT_FALSE(media.recording());
  media.end_voice_note_tap(NoteEnd::Finish);  // nothing recording: nothing happens
  EXPECT_TRUE(host.take().empty());
}

TEST_F(NotesClipsTest, CancelAndAutoStopAndFailure) {
  media.start_voice_note(config);
  media.end_voice_note_tap(NoteEnd::Cancel);
  EXPECT_EQ(host.last_control->load(), kNoteCancel);
  host.take();
  media.on_voice_note_done(1, NoteCancelled{});
  EXPECT_EQ(host.take(), (Calls{"tap-", "owner-"}));  // no event for a cancelled note

  media.start_voice_note(config);
  host.take();
  // No end_voice_note_tap came first, so this report alone has to close the tap. The generation is
  // 2 because each started note takes the next number.
  media.on_voice_note_done(2, RecordedNote{{}, {}, 120000, true});  // the recorder's own limit
  EXPECT_EQ(host.take(), (Calls{"tap-", "note 120000 ms", "owner-"}));

  media.start_voice_note(config);
  host.take();
  media.on_voice_note_done(3, NoteFailed{"encoder failed"});
  EXPECT_EQ(host.take(), (Calls{"tap-", "note-failed: encoder failed", "owner-"}));
}

// Each failure must undo just the steps already taken. With no device there was no tap to close;
// with no recorder thread the tap is closed before the event and the owner released after it.
TEST_F(NotesClipsTest, NoteStartFailures) {
  host.devices_work = false;
  media.start_voice_note(config);
  EXPECT_EQ(host.take(), (Calls{"owner+", "note-failed: the microphone could not open", "owner-"}));
  host.devices_work = true;
  host.threads_start = false;
  media.start_voice_note(config);
  const Calls calls = host.take();
  // In order: owner+, tap+, the recorder attempt, tap-, the failure event and owner-.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3], "tap-");
  // Only the start and the end are compared, which leaves the system's wording for error 11 free
  // to differ.
  EXPECT_TRUE(calls[4].starts_with("note-failed: could not record: ")) << calls[4];
  EXPECT_TRUE(calls[4].ends_with("(os error 11)")) << calls[4];
  EXPECT_EQ(calls[5], "owner-");
  EXPECT_FALSE(media.recording());
}

TEST_F(NotesClipsTest, ANoteStopsAPlayingClipFirst) {
  media.play_clip("c1", bytes, config, 250);
  EXPECT_EQ(host.take(), (Calls{"owner+", "source+", "player 1 from 250"}));
  ASSERT_TRUE(host.last_source.has_value());
  EXPECT_TRUE(std::holds_alternative<audio::AudioSource::Silence>(host.last_source->value));
  const StopFlag first = host.last_stop;
  media.start_voice_note(config);
  // The clip is fully wound down, its owner released, before the note takes the owner again. Clips
  // and notes draw on one counter: the player had 1, so the recorder gets 2.
  EXPECT_EQ(host.take(), (Calls{"source-", "clip-state c1", "owner-", "owner+", "tap+", "recorder 2"}));
  EXPECT_TRUE(first->load());
}

TEST_F(NotesClipsTest, ClipsReplaceRestartEndAndIgnoreStaleReports) {
  media.play_clip("c1", bytes, config, 0);
  // Copied now because the next start_player overwrites last_stop, and the check below needs the
  // first player's flag.
  const StopFlag first = host.last_stop;
  host.take();
  media.play_clip("c1", bytes, config, 900);  // the same clip: restarted quietly
  // A restart of the same id sends no ClipState and never releases the owner, though it still asks
  // for the owner again and takes a new token.
  EXPECT_EQ(host.take(), (Calls{"source-", "owner+", "source+", "player 2 from 900"}));
  EXPECT_TRUE(first->load());
  media.play_clip("c2", bytes, config, 0);  // another clip: the first ends with a ClipState
  EXPECT_EQ(host.take(),
            (Calls{"source-", "clip-state c1", "owner-", "owner+", "source+", "player 3 from 0"}));
  // Token 2 belonged to the restarted c1; c2 plays under 3, so this late report must not end it.
  media.on_clip_done(2, std::nullopt);  // stale
  EXPECT_TRUE(host.take().empty());
  media.on_clip_done(3, "decode failed");
  EXPECT_EQ(host.take(), (Calls{"source-", "clip-state c2: decode failed", "owner-"}));
  media.stop_clip();  // nothing playing
  EXPECT_TRUE(host.take().empty());

  media.play_clip("c3", bytes, config, 0);
  media.stop_clip();
  host.take();
  media.on_clip_done(4, std::nullopt);  // after StopClip: ignored
  EXPECT_TRUE(host.take().empty());
}

TEST_F(NotesClipsTest, ClipFailures) {
  media.play_clip("c1", bytes, config, 0);
  host.take();
  host.probe_error = "not a voice message";
  // The probe comes before the running clip is touched, so a bad file costs the listener nothing.
  media.play_clip("bad", bytes, config, 0);  // refused by the probe: the playing clip goes on
  EXPECT_EQ(host.take(), (Calls{"clip-state bad: not a voice message"}));
  EXPECT_EQ(media.playing(), "c1");
  // Null bytes give the same single event, and c1 is again left alone.
  media.play_clip("bad", nullptr, config, 0);
  EXPECT_EQ(host.take(), (Calls{"clip-state bad: not a voice message"}));

  host.probe_error.reset();
  media.stop_clip();
  // Still true from c1's open; without this reset clip_owner_on would report success despite
  // devices_work being false.
  host.open = false;
  host.devices_work = false;
  host.take();
  media.play_clip("c2", bytes, config, 0);
  // No "source+" or "player" appears: the clip gives up as soon as the open fails, then reports
  // and releases the owner.
  EXPECT_EQ(host.take(), (Calls{"owner+", "clip-state c2: the speakers could not open", "owner-"}));
  host.devices_work = true;
  host.threads_start = false;
  media.play_clip("c3", bytes, config, 0);
  const Calls calls = host.take();
  // In order: owner+, source+, the player attempt, source-, the error event and owner-.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3], "source-");
  EXPECT_TRUE(calls[4].starts_with("clip-state c3: could not play: ")) << calls[4];
  EXPECT_EQ(calls[5], "owner-");
  EXPECT_EQ(media.playing(), std::nullopt);
}

}  // namespace
}  // namespace zelko::voice::engine

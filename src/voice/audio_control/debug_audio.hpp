#pragma once
// Debug audio: when the engine runs the recorder, what the recorder decides about cuts,
// and how a capture pair is written to its folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "voice/records/config.hpp"
#include "voice/records/event.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

// What bringing the recorder in line with the engine's state asks for.
struct DebugAudioStep {
  enum class Kind : std::uint8_t { Nothing, Start, Stop };
  Kind kind = Kind::Nothing;
  bool tap_off = false;  // Stop: take the tap out of the open pipeline first
  bool final = false;    // Stop: the recorder may cut a last capture for the call's end
  bool operator==(const DebugAudioStep&) const = default;
};

// A recorder runs while debug audio is on, the call owns the audio and a pipeline is open.
DebugAudioStep debug_audio_step(bool debug_on, bool call_owner, bool pipeline_open, bool recorder_running);

// A finished capture: written when a folder is set, handed on (DebugAudioWritten) when upload is on.
void on_debug_capture(const DebugSettings& settings, DebugCapture capture,
                      const std::function<void(EngineEvent)>& emit,
                      std::chrono::system_clock::time_point now);

}  // namespace zelko::voice::engine

namespace zelko::voice::debugaudio {

// Delay from a cut request to the cut: 5 s for leaking and unremoved, 0 at the call's end, else 2 s.
Duration cut_delay(engine::CaptureReason reason);

// The echo figures of one tap record that can trigger a capture.
struct FrameFigures {
  bool leaking = false;
  bool unremoved = false;
};

// The recorder's cut rules: at most one cut pending, captures at least 120 s apart (the
// first after a start always allowed), a last one at the call's end if trouble was not captured.
class CutRules {
 public:
  static constexpr Duration kSpacing = std::chrono::seconds(120);

  // The frames of one drain, in order; a trigger makes a cut pending 5 s after `drain_start`.
  // Returns the triggers seen, for the log.
  std::vector<engine::CaptureReason> on_frames(std::span<const FrameFigures> frames, Instant drain_start);
  // A Cut control message.
  void on_cut_request(engine::CaptureReason reason, Instant now);
  // The reason to cut now, if the pending cut is due and allowed; a due cut that is
  // too close to the last one is dropped.
  std::optional<engine::CaptureReason> take_due(Instant now);
  // A capture was made (the history was not empty).
  void on_captured() { trouble_ = false; }
  // Stop: the call-end capture, when the call ended with trouble not yet captured.
  std::optional<engine::CaptureReason> on_stop(bool call_ended, Instant now) const;

  bool trouble() const { return trouble_; }
  std::optional<std::pair<engine::CaptureReason, Instant>> pending() const { return pending_; }

 private:
  bool spacing_allows(Instant now) const { return !last_cut_ || age(*last_cut_, now) >= kSpacing; }

  FrameFigures prev_;
  bool trouble_ = false;
  std::optional<std::pair<engine::CaptureReason, Instant>> pending_;
  std::optional<Instant> last_cut_;
};

// "20250301T140502Z" in UTC; times before 1970 count as 1970-01-01T00:00:00.
std::string capture_stamp(std::chrono::system_clock::time_point when);

// Writes <stamp>-<reason>.wav and .json into the folder (made with its parents): both
// whole, or on a failure neither (nothing half written is left). The WAV's path.
Result<std::filesystem::path> write_capture_pair(const std::filesystem::path& folder,
                                                 const engine::DebugCapture& capture,
                                                 std::chrono::system_clock::time_point when);

}  // namespace zelko::voice::debugaudio

#pragma once
// Voice notes: the recorder encodes the processed microphone from the
// voice-note ring into an Ogg Opus file with a 96-point waveform; the player
// decodes a message into the clip ring the pipeline mixes into the output.
// Both run on threads of their own and report only through their notices.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio_error.hpp"
#include "base/spsc_ring.hpp"

namespace zelko::audio::clip {

inline constexpr std::uint64_t kMaxNoteSamples = 5760000;  // 120 s
inline constexpr std::size_t kNoteRingSamples = 96000;
inline constexpr std::size_t kClipRingSamples = 24000;
inline constexpr std::int32_t kNoteBitrate = 32000;

struct NoteRecorded {
  std::vector<std::uint8_t> file;
  std::vector<std::uint8_t> waveform;  // 96 bytes, or empty when nothing was encoded
  std::uint32_t ms = 0;
  bool auto_stopped = false;
};
struct NoteFailed {
  std::string error;
};
struct NoteCancelled {};
using NoteOutcome = std::variant<NoteRecorded, NoteFailed, NoteCancelled>;

// The engine's notice channel as the recorder sees it.
struct NoteNotices {
  std::function<void(std::uint64_t generation, float level_db)> level;
  std::function<void(std::uint64_t generation, NoteOutcome outcome)> done;
};

// Control byte values.
inline constexpr std::uint8_t kKeepRecording = 0;
inline constexpr std::uint8_t kFinish = 1;
inline constexpr std::uint8_t kCancel = 2;

// Body of "zelko-voice-note".
void record_thread(NoteNotices notices, RingConsumer<float> ring,
                   std::shared_ptr<std::atomic<std::uint8_t>> control, std::uint64_t generation);

// 96 points from the frame peaks: the largest peak of each stretch, 0 (-50 dBFS
// and below) to 255 (0 dBFS).
std::vector<std::uint8_t> waveform(std::span<const float> peaks);

// "cannot play: " and the reader's text, keeping the reader's kind.
Error cannot_play(const Error& reader_error);
// "cannot play: not a mono voice message".
Error not_mono();

// Success, or the error whose text the player reports.
using ClipOutcome = Result<void>;
ClipOutcome decode_voice_note(std::span<const std::uint8_t> message, RingProducer<float>& ring,
                              const std::atomic<bool>& stop, std::uint32_t from_ms);

// Body of "zelko-voice-play": decodes and sends one ClipDone.
void play_thread(std::shared_ptr<const std::vector<std::uint8_t>> message, RingProducer<float> ring,
                 std::shared_ptr<std::atomic<bool>> stop,
                 std::function<void(std::uint64_t generation, ClipOutcome outcome)> done,
                 std::uint64_t generation, std::uint32_t from_ms);

}  // namespace zelko::audio::clip

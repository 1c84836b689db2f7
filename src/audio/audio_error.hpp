#pragma once
// The audio engine's errors: base errors that carry an audio kind, for the
// callers that must tell cases apart, and the texts users see.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelko::audio {

enum class ErrorKind : int {
  // Devices, the owner and the pipeline.
  NoInputDevice = 1,  // "no input device (microphone) found"
  NoOutputDevice,     // "no output device (speakers) found"
  NoMatch,            // "no device matching {}"
  Device,             // "audio device error: {}"
  Opus,               // "opus: {}" or "opus packet larger than 512 bytes"
  Resampler,          // "resampler: {}" (the converter's own text alone where it is returned bare)
  ThreadStopped,      // "audio thread stopped unexpectedly"
  // WAV files.
  NotWave,       // "not a RIFF/WAVE file"
  MissingChunk,  // "no fmt or data chunk"
  ShortFormat,   // "fmt chunk too short: {} bytes, {} needed"
  Unsupported,   // "unsupported format: {}"
  NoSamples,     // "the file has no samples"
  // Ogg Opus files and voice notes.
  NotOgg,           // "not an Ogg file"
  NotVoiceMessage,  // "not an Ogg Opus voice message"
  Damaged,          // "a page of the file is damaged"
  CutShort,         // "the file is cut short"
  CannotPlay,       // "cannot play: {}"
  // Trouble a running stream reports, with the device library's text.
  // Xrun, DeviceChanged and RealtimeDenied leave the stream running.
  Xrun,
  DeviceChanged,
  RealtimeDenied,
  DeviceLost,
  ServerGone,
  Backend,
};

// The kind of an audio error; none for an error made elsewhere.
std::optional<ErrorKind> error_kind(const Error& e);
// An error of the kind with exactly this text.
Error make_error(ErrorKind kind, std::string text);

template <class T>
using AudioResult = Result<T>;

// The errors of the device, owner and pipeline code, with their texts.
namespace audio_error {
Error no_input_device();
Error no_output_device();
Error no_match(std::string_view search);
Error device(std::string_view text);
// A device library's or the system's failure, shown as its own text.
Error device(const Error& cause);
// A libopus result code as "opus: <libopus text>".
Error opus(int code);
// "opus packet larger than 512 bytes".
Error opus_too_large(std::size_t limit);
Error resampler(std::string_view text);
Error thread_stopped();
}  // namespace audio_error

}  // namespace zelko::audio

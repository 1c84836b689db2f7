/*
 * Builds audio's errors and recovers their kind later. Each factory goes through make_error, which
 * stores the kind as an integer beside the address of kDomain; error_kind looks the code up by
 * that same address. The address is the tag, so the value of kDomain plays no part.
 */
#include "audio/audio_error.hpp"

#include <fmt/format.h>
#include <opus.h>

namespace zelko::audio {

namespace {
// Tags audio's codes on base errors.
const char kDomain = 0;
}  // namespace

std::optional<ErrorKind> error_kind(const Error& e) {
  if (auto code = e.code_in(&kDomain)) return static_cast<ErrorKind>(*code);
  return std::nullopt;
}

Error make_error(ErrorKind kind, std::string text) {
  // The integer must stay the plain enum value, since error_kind casts it straight back.
  return Error(std::move(text), Error::Code{&kDomain, static_cast<int>(kind)});
}

namespace audio_error {

Error no_input_device() { return make_error(ErrorKind::NoInputDevice, "no input device (microphone) found"); }
Error no_output_device() {
  return make_error(ErrorKind::NoOutputDevice, "no output device (speakers) found");
}
Error no_match(std::string_view search) {
  return make_error(ErrorKind::NoMatch, fmt::format("no device matching {}", search));
}
Error device(std::string_view text) {
  return make_error(ErrorKind::Device, fmt::format("audio device error: {}", text));
}
// Only the cause's text is kept; whatever code it carried is replaced by the Device kind.
Error device(const Error& cause) { return device(cause.display()); }
Error opus(int code) { return make_error(ErrorKind::Opus, fmt::format("opus: {}", opus_strerror(code))); }
Error opus_too_large(std::size_t limit) {
  return make_error(ErrorKind::Opus, fmt::format("opus packet larger than {} bytes", limit));
}
Error resampler(std::string_view text) {
  return make_error(ErrorKind::Resampler, fmt::format("resampler: {}", text));
}
Error thread_stopped() { return make_error(ErrorKind::ThreadStopped, "audio thread stopped unexpectedly"); }

}  // namespace audio_error

}  // namespace zelko::audio

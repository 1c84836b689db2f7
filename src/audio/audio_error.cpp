#include "audio/audio_error.hpp"

#include <fmt/format.h>
#include <opus.h>

namespace zelko::audio {

std::string opus::OpusError::text() const {
  if (kind == Kind::TooLarge) return fmt::format("opus packet larger than {} bytes", value);
  return fmt::format("opus: {}", opus_strerror(value));
}

std::string AudioError::display() const {
  struct Visitor {
    std::string operator()(const NoInputDevice&) const { return "no input device (microphone) found"; }
    std::string operator()(const NoOutputDevice&) const { return "no output device (speakers) found"; }
    std::string operator()(const NoMatch& m) const { return fmt::format("no device matching {}", m.search); }
    std::string operator()(const Device& d) const { return fmt::format("audio device error: {}", d.text); }
    std::string operator()(const Opus& o) const { return o.error.text(); }
    std::string operator()(const Resampler& r) const { return fmt::format("resampler: {}", r.text); }
    std::string operator()(const ThreadStopped&) const { return "audio thread stopped unexpectedly"; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace zelko::audio

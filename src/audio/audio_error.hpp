#pragma once
// The audio engine's one error type, with the texts users see.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace zelko::audio {

namespace opus {
// A codec failure: a libopus error code, or a packet over the slot size.
struct OpusError {
  enum class Kind : std::uint8_t { Code = 0, TooLarge = 1 };
  Kind kind = Kind::Code;
  int value = 0;

  static OpusError code(int c) { return {Kind::Code, c}; }
  static OpusError too_large(int limit) { return {Kind::TooLarge, limit}; }
  // "opus: <libopus text>" or "opus packet larger than 512 bytes".
  std::string text() const;
  friend bool operator==(const OpusError&, const OpusError&) = default;
};
}  // namespace opus

class AudioError {
 public:
  struct NoInputDevice {};
  struct NoOutputDevice {};
  struct NoMatch {
    std::string search;
  };
  struct Device {
    std::string text;
  };
  struct Opus {
    opus::OpusError error;
  };
  struct Resampler {
    std::string text;
  };
  struct ThreadStopped {};
  using Value = std::variant<NoInputDevice, NoOutputDevice, NoMatch, Device, Opus, Resampler, ThreadStopped>;

  AudioError(Value v) : value_(std::move(v)) {}
  static AudioError opus(opus::OpusError e) { return AudioError(Opus{e}); }
  static AudioError device(std::string text) { return AudioError(Device{std::move(text)}); }
  static AudioError resampler(std::string text) { return AudioError(Resampler{std::move(text)}); }

  const Value& value() const { return value_; }
  std::string display() const;
  zelko::Error to_error() const { return zelko::Error(display()); }

 private:
  Value value_;
};

template <class T>
using AudioResult = std::expected<T, AudioError>;

}  // namespace zelko::audio

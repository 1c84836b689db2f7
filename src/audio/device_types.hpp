#pragma once
// What the audio engine knows of a sound device and of a stream on it,
// independent of the library behind them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio_error.hpp"

namespace zelko::audio::device {

enum class Direction : std::uint8_t { Render, Capture };

// The formats a device can name. The first five are the ones streams accept.
enum class SampleFormat : std::uint8_t { F32, I16, I32, U8, U16, I8, I24, I64, U24, U32, U64, F64, Dsd };
// "F32", "I16", ... as messages and labels spell them.
std::string_view format_name(SampleFormat f);
std::size_t sample_bytes(SampleFormat f);

// One endpoint as the library lists it. Name or id may be unreadable.
struct Device {
  Direction direction = Direction::Render;
  std::optional<std::string> name;
  // The library's host name, a colon and the endpoint's id.
  std::optional<std::string> id;
  // The library's own key for the endpoint (opaque to the engine).
  std::string key;
};

// A device's default configuration.
struct StreamConfig {
  std::uint32_t rate = 48000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
};

// The device's default buffer, or a fixed number of frames.
struct BufferChoice {
  std::optional<std::uint32_t> fixed_frames;
  static BufferChoice standard() { return {}; }
  static BufferChoice fixed(std::uint32_t frames) { return {frames}; }
  // "Default" or "Fixed(4800)".
  std::string text() const;
  friend bool operator==(const BufferChoice&, const BufferChoice&) = default;
};

// Trouble a running stream reports: an audio error of a stream kind (Xrun
// to Backend). Xrun, DeviceChanged and RealtimeDenied are the kinds singled
// out; every other kind ends the stream.
Error stream_error(ErrorKind kind, std::string text);
// The stream kind of a reported error; Backend for an error of no stream kind.
ErrorKind stream_error_kind(const Error& e);
std::string_view kind_name(ErrorKind k);
bool ends_stream(ErrorKind k);

// Interleaved samples of the stream's format: read them (capture) or fill
// them (render). Runs on the library's callback thread.
using DataCallback = std::function<void(std::span<std::byte> samples)>;
using ErrorCallback = std::function<void(const Error& error)>;

struct StreamRequest {
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  BufferChoice buffer;
  SampleFormat format = SampleFormat::F32;
};

}  // namespace zelko::audio::device

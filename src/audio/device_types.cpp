/*
 * Turns sample formats, buffer choices and stream error kinds into text, sizes and decisions. The
 * switches over SampleFormat have no default label, so a value without a case reaches the fallback
 * after the switch. A reported error is first folded to a stream kind by stream_error_kind, whose
 * result kind_name and ends_stream can then take.
 */
#include "audio/device_types.hpp"

#include <fmt/format.h>

namespace zelko::audio::device {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U24:
      return "U24";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F64:
      return "F64";
    case SampleFormat::Dsd:
      return "DSD";
  }
  return "?";
}

std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
    case SampleFormat::I8:
    case SampleFormat::Dsd:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    // Packed 24-bit samples, without a padding byte: 480 stereo frames take 480 * 2 * 3 = 2880
    // bytes.
    case SampleFormat::I24:
    case SampleFormat::U24:
      return 3;
    case SampleFormat::F32:
    case SampleFormat::I32:
    case SampleFormat::U32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 1;
}

std::string BufferChoice::text() const {
  // Tests whether a value is present, not its size, so a fixed choice of 0 prints as Fixed(0).
  return fixed_frames ? fmt::format("Fixed({})", *fixed_frames) : std::string("Default");
}

Error stream_error(ErrorKind kind, std::string text) { return make_error(kind, std::move(text)); }

ErrorKind stream_error_kind(const Error& e) {
  switch (const auto kind = error_kind(e).value_or(ErrorKind::Backend)) {
    case ErrorKind::Xrun:
    case ErrorKind::DeviceChanged:
    case ErrorKind::RealtimeDenied:
    case ErrorKind::DeviceLost:
    case ErrorKind::ServerGone:
      return kind;
    default:
      return ErrorKind::Backend;
  }
}

std::string_view kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Xrun:
      return "Xrun";
    case ErrorKind::DeviceChanged:
      return "DeviceChanged";
    case ErrorKind::RealtimeDenied:
      return "RealtimeDenied";
    case ErrorKind::DeviceLost:
      // This text differs from the enumerator's name, so anything comparing the strings must use
      // this spelling.
      return "DeviceNotAvailable";
    case ErrorKind::ServerGone:
      return "ServerGone";
    default:
      return "BackendSpecific";
  }
}

bool ends_stream(ErrorKind k) {
  // Lists the survivable kinds, so a newly added kind ends the stream until it is named here.
  return k != ErrorKind::Xrun && k != ErrorKind::DeviceChanged && k != ErrorKind::RealtimeDenied;
}

}  // namespace zelko::audio::device

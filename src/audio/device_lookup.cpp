/*
 * Resolves a search text or the default to one listed device, and collects display names and
 * default ids from a backend. A search compares lower-cased copies of both texts, so names pass
 * through lower_utf8 until one matches. Without a search, the default's id is looked up in the
 * list. Failures travel as the error side of the result, except in default_ids, where a missing
 * default just leaves its field empty.
 */
#include "audio/device_lookup.hpp"

#include <locale.h>
#include <wctype.h>

#include <string_view>

namespace zelko::audio::device {

namespace {

// Decodes UTF-8 leniently (a stray byte stands for itself), lower-cases every
// code point with the C.UTF-8 tables and encodes the result again.
std::string lower_utf8(std::string_view s) {
  // Created on the first call and kept for the life of the process, so matching doesn't depend on
  // the global locale. If the system lacks this locale the handle is null and letters keep their
  // case.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a continuation or invalid byte. For C3 89,
    // c starts as 3, becomes C9, lowers to E9 and is written as C3 A9.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Only this one byte is consumed, so valid characters right after a broken sequence are still
    // decoded.
    if (!ok) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (utf8 != static_cast<locale_t>(nullptr))
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    put(c);
    i += len;
  }
  return out;
}

}  // namespace

std::string device_name(const Device& device) { return device.name.value_or("?"); }

std::optional<std::string> device_id_text(const Device& device) { return device.id; }

AudioResult<Device> find_device(const std::vector<Device>& devices, const std::optional<std::string>& search,
                                const std::optional<Device>& default_device, Error no_device) {
  if (search) {
    const std::string wanted = lower_utf8(*search);
    for (const auto& d : devices)
      if (lower_utf8(device_name(d)).find(wanted) != std::string::npos) return d;
    return std::unexpected(audio_error::no_match(*search));
  }
  if (!default_device) return std::unexpected(std::move(no_device));
  // A default without an id must skip the loop: two empty optionals compare equal, so the first
  // listed device without an id would match.
  if (const auto id = device_id_text(*default_device)) {
    for (const auto& d : devices)
      if (device_id_text(d) == id) return d;
  }
  return *default_device;
}

AudioResult<DeviceNames> list_device_names(Backend& backend) {
  DeviceNames names;
  auto inputs = backend.devices(Direction::Capture);
  // An error in either direction discards the whole result, including input names already
  // collected.
  if (!inputs) return std::unexpected(audio_error::device(inputs.error()));
  for (const auto& d : *inputs) names.inputs.push_back(device_name(d));
  auto outputs = backend.devices(Direction::Render);
  if (!outputs) return std::unexpected(audio_error::device(outputs.error()));
  for (const auto& d : *outputs) names.outputs.push_back(device_name(d));
  return names;
}

DefaultIds default_ids(Backend& backend) {
  DefaultIds ids;
  if (auto d = backend.default_device(Direction::Capture)) ids.input = device_id_text(*d);
  if (auto d = backend.default_device(Direction::Render)) ids.output = device_id_text(*d);
  return ids;
}

}  // namespace zelko::audio::device

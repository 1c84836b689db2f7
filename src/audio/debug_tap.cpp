#include "audio/debug_tap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zelko::audio::debugtap {
namespace {

void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_tag(std::vector<std::uint8_t>& b, const char (&tag)[5]) { b.insert(b.end(), tag, tag + 4); }

void put_string(std::string& j, std::string_view s) {
  j += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        j += "\\\"";
        break;
      case '\\':
        j += "\\\\";
        break;
      case '\n':
        j += "\\n";
        break;
      case '\r':
        j += "\\r";
        break;
      case '\t':
        j += "\\t";
        break;
      case '\b':
        j += "\\b";
        break;
      case '\f':
        j += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          j += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          j += c;
        }
    }
  }
  j += '"';
}

void put_optional(std::string& j, const std::optional<std::string>& s) {
  if (s) {
    put_string(j, *s);
  } else {
    j += "null";
  }
}

// Rounded to `decimals` (half away from zero, in 32-bit floats), shortest form.
void put_number(std::string& j, float x, int decimals) {
  if (!std::isfinite(x)) {
    j += "null";
    return;
  }
  const float scale = decimals == 1 ? 10.0f : 100.0f;
  const float v = std::round(x * scale) / scale;
  if (!std::isfinite(v)) {
    j += "null";
    return;
  }
  std::string t = fmt::format("{}", v == 0.0f ? 0.0f : v);
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  j += t;
}

template <class Get>
void put_array(std::string& j, std::string_view key, const TapHistory& h, std::size_t n, Get get) {
  j += '"';
  j += key;
  j += "\":[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) j += ',';
    get(j, h.recent(n, i));
  }
  j += ']';
}

}  // namespace

std::pair<TapProducer, TapConsumer> make_tap_ring() { return make_ring<TapRecord>(kRingRecords); }

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const float v = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

TapHistory::TapHistory() : records_(kHistoryRecords) {}

void TapHistory::push(const TapRecord& record) {
  records_[write_] = record;
  write_ = (write_ + 1) % kHistoryRecords;
  count_ = std::min(count_ + 1, kHistoryRecords);
}

const TapRecord& TapHistory::recent(std::size_t n, std::size_t i) const {
  return records_[(write_ + kHistoryRecords - n + i) % kHistoryRecords];
}

std::vector<std::uint8_t> wav_bytes(const TapHistory& history, std::size_t count) {
  const std::size_t n = std::min(count, history.count());
  const auto data = static_cast<std::uint32_t>(n * kFrame * 6);
  std::vector<std::uint8_t> b;
  b.reserve(44 + data);
  put_tag(b, "RIFF");
  put_u32(b, data + 36);
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  put_u32(b, 16);
  put_u16(b, 1);
  put_u16(b, 3);
  put_u32(b, 48000);
  put_u32(b, 288000);
  put_u16(b, 6);
  put_u16(b, 16);
  put_tag(b, "data");
  put_u32(b, data);
  for (std::size_t i = 0; i < n; ++i) {
    const TapRecord& r = history.recent(n, i);
    for (std::size_t s = 0; s < kFrame; ++s) {
      put_u16(b, static_cast<std::uint16_t>(r.mic[s]));
      put_u16(b, static_cast<std::uint16_t>(r.ref[s]));
      put_u16(b, static_cast<std::uint16_t>(r.out[s]));
    }
  }
  return b;
}

std::string sidecar_json(const CaptureMeta& meta, const TapHistory& history, std::size_t count) {
  const std::size_t n = std::min(count, history.count());
  std::string j;
  j.reserve(256 + n * 120);
  j += "{\"meta\":{\"version\":";
  put_string(j, kVersion);
  j += ",\"reason\":";
  put_string(j, meta.reason);
  j += ",\"input\":";
  put_optional(j, meta.input);
  j += ",\"output\":";
  put_optional(j, meta.output);
  j += ",\"channels\":[\"microphone\",\"reference\",\"canceller output\"]},\"frame_ms\":10,\"numbers\":{";
  auto integer = [](auto field) {
    return [field](std::string& s, const TapRecord& r) {
      s += fmt::format("{}", static_cast<unsigned>(r.*field));
    };
  };
  auto boolean = [](auto field) {
    return [field](std::string& s, const TapRecord& r) { s += (r.*field) ? "true" : "false"; };
  };
  auto number = [](auto field, int decimals) {
    return [field, decimals](std::string& s, const TapRecord& r) { put_number(s, r.*field, decimals); };
  };
  put_array(j, "lag", history, n, integer(&TapRecord::lag));
  j += ',';
  put_array(j, "r", history, n, number(&TapRecord::r, 2));
  j += ',';
  put_array(j, "moving", history, n, boolean(&TapRecord::moving));
  j += ',';
  put_array(j, "leaking", history, n, boolean(&TapRecord::leaking));
  j += ',';
  put_array(j, "ducking", history, n, boolean(&TapRecord::ducking));
  j += ',';
  put_array(j, "cancelling", history, n, boolean(&TapRecord::cancelling));
  j += ',';
  put_array(j, "erle_db", history, n, number(&TapRecord::erle_db, 1));
  j += ',';
  put_array(j, "bulk", history, n, integer(&TapRecord::bulk));
  j += ',';
  put_array(j, "far", history, n, boolean(&TapRecord::far));
  j += ',';
  put_array(j, "mic_db", history, n, number(&TapRecord::mic_db, 1));
  j += ',';
  put_array(j, "ref_db", history, n, number(&TapRecord::ref_db, 1));
  j += ',';
  put_array(j, "out_db", history, n, number(&TapRecord::out_db, 1));
  j += ',';
  put_array(j, "muted", history, n, boolean(&TapRecord::muted));
  j += ',';
  put_array(j, "unremoved", history, n, boolean(&TapRecord::unremoved));
  j += "}}";
  return j;
}

CapturePair capture_pair(const CaptureMeta& meta, const TapHistory& history, std::size_t count) {
  const std::size_t n = std::min(count, history.count());
  return CapturePair{wav_bytes(history, n), sidecar_json(meta, history, n), meta.reason,
                     static_cast<float>(n) / 100.0f};
}

}  // namespace zelko::audio::debugtap

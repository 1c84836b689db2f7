/*
 * Keeps recent echo-canceller records and turns the newest of them into a WAV image and a JSON
 * sidecar. TapHistory overwrites its oldest record once full, and both writers read it through
 * recent(), oldest first, so sample blocks and JSON array entries line up by frame. capture_pair
 * settles the record count once and builds both outputs from it. The history has no lock, so
 * pushes must not run during a capture.
 */
#include "audio/debug_tap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/wav.hpp"
#include "base/byte_io.hpp"
#include "base/version.hpp"
#include "protocol/json_writer.hpp"

namespace zelko::audio::debugtap {
namespace {

// write_string supplies its own quotes, while a missing value becomes a bare null, which keeps it
// distinct from an empty string.
void put_optional(std::string& j, const std::optional<std::string>& s) {
  if (s) {
    protocol::json::write_string(j, *s);
  } else {
    j += "null";
  }
}

// Rounded to `decimals` (half away from zero, in 32-bit floats), shortest form.
void put_number(std::string& j, float x, int decimals) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(x)) {
    j += "null";
    return;
  }
  // Any decimals value other than 1 rounds to two places.
  const float scale = decimals == 1 ? 10.0f : 100.0f;
  const float v = std::round(x * scale) / scale;
  // Scaling can overflow a finite float: 1e38 times 10 is infinite.
  if (!std::isfinite(v)) {
    j += "null";
    return;
  }
  // Negative zero compares equal to zero, so -0.001 at two places prints as 0.0 rather than -0.0.
  std::string t = fmt::format("{}", v == 0.0f ? 0.0f : v);
  // Whole values gain a fraction, 3 becoming 3.0; text with an exponent is left alone, as a suffix
  // there would break the number.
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
  // NaN would pass through the clamp, and converting it to an integer is undefined. Infinities do
  // clamp, to 32767 and -32767.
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
  // Adding the capacity before subtracting n keeps the unsigned index from wrapping below zero.
  // With write_ at 5 and n at 10, i = 0 reads slot 1995 and i = 9 reads slot 4, the newest.
  return records_[(write_ + kHistoryRecords - n + i) % kHistoryRecords];
}

std::vector<std::uint8_t> wav_bytes(const TapHistory& history, std::size_t count) {
  const std::size_t n = std::min(count, history.count());
  // Six bytes per sample time: three channels of 16 bits. A full history is 2000 * 480 * 6 =
  // 5760000 bytes.
  const auto data = static_cast<std::uint32_t>(n * kFrame * 6);
  std::vector<std::uint8_t> b(wav::kHeaderBytes);
  b.reserve(wav::kHeaderBytes + data);
  // The header is written through a raw pointer, so its bytes must already exist, and the pointer
  // is taken after reserve, which may move the buffer.
  wav::store_header(b.data(), 3, 48000, data);
  for (std::size_t i = 0; i < n; ++i) {
    const TapRecord& r = history.recent(n, i);
    for (std::size_t s = 0; s < kFrame; ++s) {
      // The interleaving order must match the channels list in sidecar_json. The casts keep the
      // bit pattern of negative samples.
      le::put16(b, static_cast<std::uint16_t>(r.mic[s]));
      le::put16(b, static_cast<std::uint16_t>(r.ref[s]));
      le::put16(b, static_cast<std::uint16_t>(r.out[s]));
    }
  }
  return b;
}

std::string sidecar_json(const CaptureMeta& meta, const TapHistory& history, std::size_t count) {
  const std::size_t n = std::min(count, history.count());
  std::string j;
  j.reserve(256 + n * 120);
  j += "{\"meta\":{\"version\":";
  protocol::json::write_string(j, kVersion);
  j += ",\"reason\":";
  protocol::json::write_string(j, meta.reason);
  j += ",\"input\":";
  put_optional(j, meta.input);
  j += ",\"output\":";
  put_optional(j, meta.output);
  j += ",\"channels\":[\"microphone\",\"reference\",\"canceller output\"]},\"frame_ms\":10,\"numbers\":{";
  // These helpers take a pointer to a TapRecord member and return the writer that put_array calls
  // for each record.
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
  // Closes numbers and then the outer object; meta was closed before frame_ms.
  j += "}}";
  return j;
}

CapturePair capture_pair(const CaptureMeta& meta, const TapHistory& history, std::size_t count) {
  // Limited here as well because seconds needs the real count: asking for 3000 records from a full
  // history gives 2000, or 20 seconds.
  const std::size_t n = std::min(count, history.count());
  return CapturePair{wav_bytes(history, n), sidecar_json(meta, history, n), meta.reason,
                     static_cast<float>(n) / 100.0f};
}

}  // namespace zelko::audio::debugtap

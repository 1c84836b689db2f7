/*
 * Parses RIFF/WAVE bytes into float channels, mixes them down to one, and builds 16-bit PCM files.
 * read walks the chunks, has the format parsed and checked, decodes the interleaved samples and
 * deals them out by channel; load_mono builds on its result. On the writing side store_header lays
 * out the fixed header, and finalize patches its two size fields through a descriptor when the
 * length is known only at the end. Values are read byte by byte, so host byte order and alignment
 * do not matter.
 */
#include "audio/wav.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/byte_io.hpp"

namespace zelko::audio::wav {

Error not_wave() { return make_error(ErrorKind::NotWave, "not a RIFF/WAVE file"); }
Error missing_chunk() { return make_error(ErrorKind::MissingChunk, "no fmt or data chunk"); }
Error short_format(std::uint32_t size, std::uint32_t need) {
  return make_error(ErrorKind::ShortFormat,
                    fmt::format("fmt chunk too short: {} bytes, {} needed", size, need));
}
Error unsupported(std::string_view what) {
  return make_error(ErrorKind::Unsupported, fmt::format("unsupported format: {}", what));
}

namespace {

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool tag(std::span<const std::uint8_t> b, std::size_t at, const char* four) {
  return std::memcmp(b.data() + at, four, 4) == 0;
}
std::uint32_t saturating_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

}  // namespace

Result<Format> parse_format(std::span<const std::uint8_t> body, std::uint32_t size) {
  // The declared size is tested before the bytes present, which decides the error. An extensible
  // chunk declaring 18 bytes is too short, since 26 are needed; one declaring 40 with only 20 in
  // the input is a missing chunk.
  if (size < 16) return std::unexpected(short_format(size, 16));
  if (body.size() < 16) return std::unexpected(missing_chunk());
  Format f{u16(body, 0), u16(body, 2), u32(body, 4), u16(body, 14)};
  if (f.tag == 0xFFFE) {
    if (size < kFormatFields) return std::unexpected(short_format(size, kFormatFields));
    if (body.size() < kFormatFields) return std::unexpected(missing_chunk());
    f.tag = u16(body, 24);
  }
  return f;
}

// Callers divide by the channel count and by bits / 8, so this must pass first: afterwards the
// count is 1 to 8 and the sample width is 2 or 4 bytes.
Result<void> check_format(const Format& f) {
  if (f.channels == 0 || f.channels > 8)
    return std::unexpected(unsupported(fmt::format("{} channels", f.channels)));
  if ((f.tag == 1 && f.bits == 16) || (f.tag == 3 && f.bits == 32)) return {};
  return std::unexpected(
      unsupported(fmt::format("format tag {}, {} bits (16-bit PCM or 32-bit float)", f.tag, f.bits)));
}

void decode_samples(const Format& f, std::span<const std::uint8_t> bytes, std::span<float> out) {
  // Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
  if (f.bits == 16) {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<float>(static_cast<std::int16_t>(u16(bytes, 2 * i))) * (1.0f / 32768.0f);
    return;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = u32(bytes, 4 * i);
    // Copies the bit pattern unchanged, so float samples beyond +-1 and NaN come through as
    // stored.
    std::memcpy(&out[i], &bits, 4);
  }
}

Result<WavData> read(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || !tag(b, 0, "RIFF") || !tag(b, 8, "WAVE")) return std::unexpected(not_wave());
  if (b.size() < 20) return std::unexpected(missing_chunk());

  std::optional<Format> fmt_chunk;
  std::optional<std::span<const std::uint8_t>> data;
  std::size_t pos = 12;
  // pos never exceeds b.size(), so the subtraction cannot wrap: it starts at 12 in an input of at
  // least 20 bytes and later moves only to a position inside the input.
  while (b.size() - pos >= 8) {
    const std::uint32_t size = u32(b, pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t avail = b.size() - body;
    if (tag(b, pos, "fmt ")) {
      auto f = parse_format(b.subspan(body, std::min<std::size_t>({size, avail, kFormatFields})), size);
      if (!f) return std::unexpected(f.error());
      fmt_chunk = *f;
    } else if (tag(b, pos, "data")) {
      // A declared size larger than the input is cut to what is there, so a truncated file still
      // yields its samples. If a chunk kind repeats, the last one counts.
      data = b.subspan(body, std::min<std::size_t>(size, avail));
    }
    // Chunks are padded to an even length: a body at 44 with size 5 puts the next chunk at 50. The
    // 64-bit sum keeps a huge declared size from wrapping back into the input.
    const std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1u);
    if (next >= b.size()) break;
    pos = static_cast<std::size_t>(next);
  }
  // Checked only after the walk, so the fmt and data chunks may come in either order.
  if (!fmt_chunk || !data) return std::unexpected(missing_chunk());
  const Format& f = *fmt_chunk;
  if (auto ok = check_format(f); !ok) return std::unexpected(ok.error());

  const auto& d = *data;
  // The division drops a partial sample at the end: 7 bytes of 16-bit data give 3 samples.
  std::vector<float> interleaved(d.size() / (f.bits / 8));
  decode_samples(f, d.first(interleaved.size() * (f.bits / 8)), interleaved);

  WavData out;
  out.rate = f.rate;
  out.channels.resize(f.channels);
  const std::size_t n = f.channels;
  // The extra one is for an incomplete last frame: 5 stereo samples leave 3 on the left and 2 on
  // the right.
  for (std::size_t c = 0; c < n; ++c) out.channels[c].reserve(interleaved.size() / n + 1);
  for (std::size_t i = 0; i < interleaved.size(); ++i) out.channels[i % n].push_back(interleaved[i]);
  return out;
}

Result<MonoWav> load_mono(std::span<const std::uint8_t> bytes) {
  auto w = read(bytes);
  if (!w) return std::unexpected(w.error());
  if (w->channels.size() == 1) return MonoWav{std::move(w->channels[0]), w->rate};
  if (w->channels.size() == 2) {
    const auto& l = w->channels[0];
    const auto& r = w->channels[1];
    // Leaves out a last left sample that has no right partner.
    const std::size_t len = std::min(l.size(), r.size());
    std::vector<float> mono(len);
    for (std::size_t i = 0; i < len; ++i) mono[i] = (l[i] + r[i]) * 0.5f;
    return MonoWav{std::move(mono), w->rate};
  }
  return std::unexpected(unsupported(fmt::format("{} channels", w->channels.size())));
}

std::int16_t to_i16(float x) {
  // Must come before the clamp, which lets NaN through, and converting NaN to an integer is
  // undefined.
  if (std::isnan(x)) return 0;
  const float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

void store_header(std::uint8_t* at, std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes) {
  const auto tag = [&](std::size_t offset, const char* four) { std::memcpy(at + offset, four, 4); };
  tag(0, "RIFF");
  // The RIFF size leaves out the first 8 of the 44 header bytes: 1000 data bytes give 1036.
  le::store32(at + 4, saturating_u32(36 + data_bytes));
  tag(8, "WAVE");
  tag(12, "fmt ");
  le::store32(at + 16, 16);
  le::store16(at + 20, 1);  // PCM
  le::store16(at + 22, channels);
  le::store32(at + 24, rate);
  le::store32(at + 28, saturating_u32(2ull * channels * rate));
  le::store16(at + 32, static_cast<std::uint16_t>(2 * channels));
  le::store16(at + 34, 16);
  tag(36, "data");
  le::store32(at + 40, saturating_u32(data_bytes));
}

std::vector<std::uint8_t> write_mono16(std::span<const float> samples, std::uint32_t rate) {
  const std::uint64_t data_bytes = 2ull * samples.size();
  std::vector<std::uint8_t> out(kHeaderBytes + static_cast<std::size_t>(data_bytes));
  store_header(out.data(), 1, rate, data_bytes);
  for (std::size_t i = 0; i < samples.size(); ++i)
    le::store16(out.data() + kHeaderBytes + 2 * i, static_cast<std::uint16_t>(to_i16(samples[i])));
  return out;
}

namespace {

// Stores the value little-endian, carrying on after short writes and interrupted calls. The
// descriptor's position is left just past the field, so a caller that wants to append must seek
// again.
zelko::Result<void> write_at(int fd, off_t offset, std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  if (::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(zelko::Error::from_os(errno));
  std::size_t done = 0;
  while (done < sizeof b) {
    const ssize_t n = ::write(fd, b + done, sizeof b - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(zelko::Error::from_os(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

zelko::Result<void> finalize(std::uint32_t data_size, int fd) {
  // Compares before adding, since the 32-bit sum could wrap to a small size.
  const std::uint32_t riff = data_size > std::numeric_limits<std::uint32_t>::max() - 36
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : data_size + 36;
  if (auto r = write_at(fd, 4, riff); !r) return r;
  return write_at(fd, 40, data_size);
}

}  // namespace zelko::audio::wav

/*
 * Feeds WAV bytes built in memory to the streaming reader and checks that it gives what the
 * whole-file loader gives and takes no more input than it needs. Source plays a file, a pipe or an
 * endless generator and counts the bytes it hands out. stream_mono drives the reader in the order
 * it needs: read_header, then MonoReader::open with that header, then read until it returns 0.
 * outcome turns a result or an error into one text, so the loader and both kinds of source can be
 * held to the same expected string.
 */
#include "audio/wav_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wav_bytes.hpp"

namespace zelko::audio::wav::streamed {
namespace {

using namespace wav::testing;

Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return plain_fmt(tag, channels, rate, bits);
}
// The 16 bytes of a plain fmt body come first, then 2 + 2 + 4 bytes of extension, which puts the
// sub-format at bytes 24 and 25. A reader therefore needs 26 bytes to learn the real format.
Bytes extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t sub) {
  Bytes f = fmt_body(0xFFFE, channels, rate, bits);
  put16(f, 22);
  put16(f, bits);
  put32(f, 0);
  put16(f, sub);
  // Filler in place of the rest of the sub-format GUID. The extensible stereo case below still
  // loads, so its first two bytes are enough to decide.
  f.resize(40, 0x11);
  return f;
}
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
// The step of 97 gives distinct values at the lengths used here, so a lost or shifted sample shows
// up in a comparison.
Bytes pcm16(std::size_t n) {
  Bytes d;
  for (std::size_t i = 0; i < n; ++i) put16(d, static_cast<std::uint16_t>(i * 97));
  return d;
}
// "RIFF", a size nobody reads, "WAVE", then the chunks.
Bytes riff() { return {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}; }

// A file, or a pipe when it cannot seek; `fill` bytes follow its own for ever (a generator).
class Source final : public ByteSource {
 public:
  explicit Source(Bytes bytes, bool seekable = true, std::optional<std::uint8_t> fill = {})
      : bytes_(std::move(bytes)), seekable_(seekable), fill_(fill) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t n = 0;
    // A short count, down to 0, means that the bytes ran out and there is no fill to go on with.
    for (; n < out.size(); ++n, ++pos_) {
      if (pos_ < bytes_.size()) {
        out[n] = bytes_[pos_];
      } else if (fill_) {
        out[n] = *fill_;
      } else {
        break;
      }
    }
    delivered += n;
    return n;
  }
  Result<void> skip(std::uint64_t n) override {
    // Without a fill the position stops at the end, so a skip past it succeeds and the next read
    // returns 0. Skipped bytes do not count as delivered.
    pos_ = fill_ ? pos_ + n : std::min<std::uint64_t>(bytes_.size(), pos_ + n);
    return {};
  }
  bool seek(std::uint64_t offset) override {
    if (!seekable_) return false;
    pos_ = offset;
    return true;
  }
  std::uint64_t delivered = 0;

 private:
  Bytes bytes_;
  bool seekable_;
  std::optional<std::uint8_t> fill_;
  std::uint64_t pos_ = 0;
};

// The stream reader's mono samples, read in odd blocks, or its error.
Result<MonoWav> stream_mono(ByteSource& in, std::uint64_t max_frames = UINT64_MAX) {
  auto header = read_header(in);
  if (!header) return std::unexpected(header.error());
  auto reader = MonoReader::open(in, *header, max_frames);
  if (!reader) return std::unexpected(reader.error());
  MonoWav out{{}, header->format.rate};
  // 333 does not divide 48000, so the capped read in the last test has to cope with a block it
  // cannot fill. Only the first *n floats of a block are valid.
  std::vector<float> block(333);
  for (;;) {
    auto n = reader->read(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.samples.insert(out.samples.end(), block.begin(), block.begin() + static_cast<long>(*n));
  }
}

std::string outcome(const Result<MonoWav>& r) {
  if (!r) return r.error().display();
  return "ok: " + std::to_string(r->samples.size()) + " samples at " + std::to_string(r->rate);
}

// Headers as a tolerant reader must take them, or refuse them with their own reason. The stream
// reader, from a file or from a pipe, gives what the whole-file loader gives.
TEST(WavStream, MalformedHeadersAsTheWholeFileLoaderReadsThem) {
  struct Case {
    const char* title;
    Bytes bytes;
    std::string expected;
  };
  const Bytes pcm = fmt_body(1, 1, 8000, 16);
  std::vector<Case> cases;
  const auto add = [&](const char* title, Bytes b, std::string expected) {
    cases.push_back({title, std::move(b), std::move(expected)});
  };
  {
    Bytes b = riff();
    // Four bytes too few: a reader that took 16 anyway would use the letters "data" as the last
    // two fields.
    chunk(b, "fmt ", first(pcm, 12));
    chunk(b, "data", pcm16(8));
    add("a fmt chunk of 12 bytes is not read on into the data chunk's header", b,
        "fmt chunk too short: 12 bytes, 16 needed");
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", {});
    chunk(b, "data", pcm16(8));
    add("an empty fmt chunk", b, "fmt chunk too short: 0 bytes, 16 needed");
  }
  {
    Bytes b = riff();
    // 18 bytes end just after the extension's size field, well before the sub-format.
    chunk(b, "fmt ", first(extensible(1, 8000, 32, 3), 18));
    chunk(b, "data", f32({0.5f, 0.25f}));
    add("an extensible fmt chunk without room for its sub-format", b,
        "fmt chunk too short: 18 bytes, 26 needed");
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", pcm, 1000);
    add("a fmt chunk that claims more than the file", b, "no fmt or data chunk");
  }
  {
    Bytes b = riff();
    // The declared 16 bytes would be enough, but only 10 exist. The chunk then counts as missing,
    // while "too short" is kept for a declared size that is too small.
    chunk(b, "fmt ", first(pcm, 10), 16);
    add("a fmt chunk the file cuts short", b, "no fmt or data chunk");
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", pcm);
    chunk(b, "data", pcm16(10), 100000);
    add("a data chunk that runs past the file", b, "ok: 10 samples at 8000");
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", pcm);
    // This size is odd, and adding its pad byte in 32 bits would wrap to 0.
    chunk(b, "data", pcm16(10), 0xFFFFFFFFu);
    add("a data chunk of the largest size (a writer that did not know it)", b, "ok: 10 samples at 8000");
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", pcm);
    // The walk stands at offset 44 here. Adding this size in 32 bits would wrap to 28, back inside
    // the fmt chunk; the right sum lies past the end, so the data chunk is not found.
    chunk(b, "LIST", {}, 0xFFFFFFF0u);
    chunk(b, "data", pcm16(10));
    add("a huge chunk before the data", b, "no fmt or data chunk");
  }
  {
    Bytes b = riff();
    // Five bytes and a pad byte: the next chunk starts at 12 + 8 + 6 = 26, and a reader that
    // forgets the pad loses its place.
    chunk(b, "LIST", {'I', 'N', 'F', 'O', 'x'});
    Bytes odd = pcm;
    odd.push_back(0);
    chunk(b, "fmt ", odd);
    chunk(b, "data", pcm16(3));
    add("odd chunks before the data, each with its pad byte", b, "ok: 3 samples at 8000");
  }
  {
    Bytes b = riff();
    Bytes with_extra = pcm;
    put16(with_extra, 0);
    chunk(b, "fmt ", with_extra);
    Bytes data = pcm16(4);
    data.push_back(0x7F);
    chunk(b, "data", data);
    add("an 18-byte fmt chunk and an odd byte count", b, "ok: 4 samples at 8000");
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", extensible(2, 44100, 32, 3));
    // Five floats are 20 bytes and a stereo frame takes 8, so two frames are read and the last
    // float is dropped.
    chunk(b, "data", f32({0.5f, 0.25f, -1.0f, 1.0f, 0.125f}));
    add("extensible stereo float with a part of a frame at the end", b, "ok: 2 samples at 44100");
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 4, 8000, 16));
    chunk(b, "data", pcm16(8));
    add("four channels", b, "unsupported format: 4 channels");
  }
  add("zeros (not a RIFF file)", Bytes(64, 0), "not a RIFF/WAVE file");
  // One byte less than the RIFF/WAVE header needs.
  add("eleven bytes", first(riff(), 11), "not a RIFF/WAVE file");
  {
    Bytes b = riff();
    b[10] = 'X';
    chunk(b, "fmt ", pcm);
    chunk(b, "data", pcm16(2));
    add("RIFF, but not WAVE", b, "not a RIFF/WAVE file");
  }
  {
    Bytes b = riff();
    chunk(b, "data", pcm16(6));
    chunk(b, "fmt ", pcm);
    add("the data before the fmt chunk", b, "ok: 6 samples at 8000");
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto whole = load_mono(c.bytes);
    EXPECT_EQ(outcome(whole), c.expected);
    for (const bool seekable : {true, false}) {
      SCOPED_TRACE(seekable ? "from a file" : "from a pipe");
      // A new source for each pass, since the position and the count belong to the object.
      Source in(c.bytes, seekable);
      const auto streamed = stream_mono(in);
      // The reader has to go back from the fmt chunk to the data, which a pipe refuses, so this
      // one case has its own expected text.
      if (!seekable && c.title == std::string("the data before the fmt chunk")) {
        EXPECT_EQ(outcome(streamed),
                  "unsupported format: the data chunk comes before the fmt chunk in a file that cannot seek");
        continue;
      }
      EXPECT_EQ(outcome(streamed), c.expected);
      // The outcome text holds only the sample count and the rate; the values are compared here.
      if (whole && streamed) {
        EXPECT_EQ(streamed->samples, whole->samples);
      }
    }
  }
}

// Never more than the header, the data chunk's declared size and the caller's frames.
TEST(WavStream, ReadsNoFurtherThanTheDataAndTheCallerAsk) {
  // /dev/zero: twelve bytes tell it is not a WAV file.
  Source zeros({}, false, 0);
  EXPECT_EQ(outcome(stream_mono(zeros)), "not a RIFF/WAVE file");
  EXPECT_EQ(zeros.delivered, 12u);

  // The walk ends at the data: what follows it is not read.
  Bytes file = riff();
  chunk(file, "fmt ", fmt_body(1, 1, 8000, 16));
  chunk(file, "data", pcm16(100));
  chunk(file, "LIST", Bytes(5000, 'x'));
  Source in(file);
  auto header = read_header(in);
  ASSERT_TRUE(header);
  // 12 bytes of RIFF header, 8 + 16 for the fmt chunk and 8 for the data chunk's header. No sample
  // has been read yet.
  EXPECT_EQ(in.delivered, 44u);
  EXPECT_EQ(header->data_bytes, 200u);
  auto reader = MonoReader::open(in, *header, 1000);
  ASSERT_TRUE(reader);
  // The smaller limit wins: 200 bytes of data are 100 frames, though the caller allows 1000.
  EXPECT_EQ(reader->frames_left(), 100u);
  // Much larger than the 100 frames left, so the reader itself must hold its request to 200 bytes.
  std::vector<float> block(8192);
  while (*reader->read(block) > 0) {
  }
  EXPECT_EQ(reader->frames_read(), 100u);
  EXPECT_EQ(in.delivered, 244u) << "not into the chunk after the data";

  // An endless stream of stereo samples: as many frames as asked, and the bytes they take.
  Bytes endless = riff();
  chunk(endless, "fmt ", fmt_body(1, 2, 48000, 16));
  // The chunk has no bytes of its own; the samples come from the source's fill.
  chunk(endless, "data", {}, 0xFFFFFFFFu);
  Source stream(endless, false, 0x40);
  auto mono = stream_mono(stream, 48000);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->samples.size(), 48000u);
  // Each 16-bit sample is 0x4040 = 16448, and both channels are equal, so the average is 16448 /
  // 32768 as well.
  EXPECT_FLOAT_EQ(mono->samples.back(), static_cast<float>(0x4040) / 32768);
  EXPECT_EQ(stream.delivered, 44u + 48000u * 4);
}

}  // namespace
}  // namespace zelko::audio::wav::streamed

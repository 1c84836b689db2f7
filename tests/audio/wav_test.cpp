/*
 * Checks the whole-file WAV functions on byte vectors built chunk by chunk. read returns the
 * channels separately, load_mono averages them into one, write_mono16 makes a 16-bit file, and
 * finalize fills in the sizes of a file whose header was written before its samples. fmt_body and
 * riff build valid input, and chunk can add a part whose declared size does not match its bytes.
 * Most failures are compared by their display text, so a change of wording breaks these tests.
 */
#include "audio/wav.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "wav_bytes.hpp"

namespace zelko::audio::wav {
namespace {

using namespace wav::testing;

// sub goes into the body only for tag 0xFFFE, which makes it 40 bytes long instead of 16; for
// other tags it is ignored.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::uint16_t sub = 0) {
  Bytes f = plain_fmt(tag, channels, rate, bits);
  if (tag == 0xFFFE) {
    // The number of bytes that follow this field: 2 + 4 + 2 + 14 = 22.
    put16(f, 22);
    put16(f, bits);
    put32(f, 0);
    put16(f, sub);
    const std::uint8_t guid_rest[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    f.insert(f.end(), guid_rest, guid_rest + 14);
  }
  return f;
}
Bytes riff(const std::vector<std::pair<const char*, Bytes>>& chunks) {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& [id, body] : chunks) chunk(b, id, body);
  // Taken once the chunks are in, and without the 8 bytes of "RIFF" and the field itself. Chunks
  // that a test appends later are not counted in it.
  const auto size = static_cast<std::uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}
Bytes pcm16(const std::vector<std::int16_t>& s) {
  Bytes d;
  for (auto v : s) put16(d, static_cast<std::uint16_t>(v));
  return d;
}
std::string error_of(const Bytes& b) {
  auto r = read(b);
  return r ? "ok" : r.error().display();
}

// The samples alternate between left and right: 16384 / 32768 is 0.5 and its partner -0.5, so the
// first average is 0. The last frame gives (100 + 0) / 2 = 50.
TEST(WavRead, StereoSixteenBitAndItsMonoAverage) {
  const auto b =
      riff({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"data", pcm16({16384, -16384, 8192, 8192, 100, 0})}});
  auto w = read(b);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rate, 44100u);
  ASSERT_EQ(w->channels.size(), 2u);
  EXPECT_EQ(w->channels[0], (std::vector<float>{0.5f, 0.25f, 100.0f / 32768}));
  auto m = load_mono(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rate, 44100u);
  EXPECT_EQ(m->samples, (std::vector<float>{0.0f, 0.25f, 50.0f / 32768}));
}

TEST(WavRead, ExtensibleSubFormatDecides) {
  // Sub-format 3 with 32 bits is read as float, and -1.5 comes back unclamped.
  const auto fl = riff({{"fmt ", fmt_body(0xFFFE, 1, 48000, 32, 3)}, {"data", f32({0.5f, -1.5f})}});
  auto w = read(fl);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->channels[0], (std::vector<float>{0.5f, -1.5f}));
  // The message names the sub-format's tag 1, not the 0xFFFE in front of it.
  const auto i24 = riff({{"fmt ", fmt_body(0xFFFE, 1, 48000, 24, 1)}, {"data", Bytes(6)}});
  EXPECT_EQ(error_of(i24), "unsupported format: format tag 1, 24 bits (16-bit PCM or 32-bit float)");
  // The file ends inside the sub-format (a chunk that declares too little is another fault).
  const Bytes ext = fmt_body(0xFFFE, 1, 48000, 32, 3);
  Bytes cut = riff({});
  // Only 20 of the 40 declared bytes are there, so the fmt chunk counts as missing.
  chunk(cut, "fmt ", Bytes(ext.begin(), ext.begin() + 20), 40);
  EXPECT_EQ(error_of(cut), "no fmt or data chunk");
}

TEST(WavRead, OddChunksTruncatedDataAndOddByteCounts) {
  Bytes list = {'I', 'N', 'F', 'O', 'x'};
  const auto padded =
      riff({{"LIST", list}, {"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", pcm16({1000, 2000})}});
  ASSERT_TRUE(read(padded));
  EXPECT_EQ(read(padded)->channels[0].size(), 2u);
  // The data chunk declares more than the file holds, and an odd count.
  Bytes b = riff({{"fmt ", fmt_body(1, 1, 8000, 16)}});
  // Five bytes hold two whole samples, 0x0010 = 16 and 0x0020 = 32; the single 0x30 is dropped.
  // The declared 1000 is cut to what the input holds.
  chunk(b, "data", Bytes{0x10, 0x00, 0x20, 0x00, 0x30}, 1000);
  b.pop_back();  // no pad byte at the very end
  auto w = read(b);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->channels[0], (std::vector<float>{16.0f / 32768, 32.0f / 32768}));
  // A later fmt chunk replaces the earlier one.
  const auto twice = riff(
      {{"fmt ", fmt_body(1, 2, 8000, 16)}, {"fmt ", fmt_body(1, 1, 22050, 16)}, {"data", pcm16({1, 2, 3})}});
  EXPECT_EQ(read(twice)->rate, 22050u);
  EXPECT_EQ(read(twice)->channels.size(), 1u);
}

TEST(WavRead, ChannelCountsAndMalformedInput) {
  // Seven samples over six channels: the seventh starts a second frame that has only its first
  // channel. read keeps it, so the channels differ in length.
  const auto six = riff({{"fmt ", fmt_body(1, 6, 48000, 16)}, {"data", pcm16({1, 2, 3, 4, 5, 6, 7})}});
  auto w = read(six);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->channels[0].size(), 2u);  // the first channel holds the extra sample
  EXPECT_EQ(w->channels[1].size(), 1u);
  // The bytes that read has just accepted are refused here, because the mono loader takes fewer
  // channels.
  EXPECT_EQ(load_mono(six).error().display(), "unsupported format: 6 channels");
  EXPECT_EQ(error_kind(load_mono(six).error()), ErrorKind::Unsupported);
  EXPECT_EQ(error_kind(read(Bytes(11)).error()), ErrorKind::NotWave);
  EXPECT_EQ(error_of(riff({{"fmt ", fmt_body(1, 9, 48000, 16)}, {"data", Bytes(4)}})),
            "unsupported format: 9 channels");
  EXPECT_EQ(error_of(riff({{"fmt ", fmt_body(1, 0, 48000, 16)}, {"data", Bytes(4)}})),
            "unsupported format: 0 channels");
  EXPECT_EQ(error_of(Bytes(11, 'R')), "not a RIFF/WAVE file");
  Bytes rifx = riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", Bytes(2)}});
  rifx[3] = 'X';
  EXPECT_EQ(error_of(rifx), "not a RIFF/WAVE file");
  EXPECT_EQ(error_of(riff({{"fmt ", fmt_body(1, 1, 8000, 16)}})), "no fmt or data chunk");
  EXPECT_EQ(error_of(riff({})), "no fmt or data chunk");
  EXPECT_EQ(error_of(riff({{"fmt ", fmt_body(2, 1, 8000, 4)}, {"data", Bytes(4)}})),
            "unsupported format: format tag 2, 4 bits (16-bit PCM or 32-bit float)");
  // A chunk whose declared size is enormous ends the walk without reading past the input.
  Bytes huge = riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", pcm16({7})}});
  // The fmt and data chunks come before this one, so the walk has what it needs when it ends here.
  chunk(huge, "junk", Bytes{}, 0xFFFFFFF0u);
  EXPECT_TRUE(read(huge));
}

TEST(WavWrite, HeaderAndSampleConversion) {
  const auto empty = write_mono16({}, 48000);
  ASSERT_EQ(empty.size(), 44u);
  // data_size starts at 1 because 0 is expected: the value has to come from the header. The others
  // start at 0 and expect something else.
  std::uint32_t riff_size = 0, data_size = 1, rate = 0, byte_rate = 0;
  std::memcpy(&riff_size, empty.data() + 4, 4);
  std::memcpy(&rate, empty.data() + 24, 4);
  std::memcpy(&byte_rate, empty.data() + 28, 4);
  std::memcpy(&data_size, empty.data() + 40, 4);
  // 44 bytes without the first 8.
  EXPECT_EQ(riff_size, 36u);
  EXPECT_EQ(data_size, 0u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(byte_rate, 96000u);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scale is 32767. 0.5 gives 16383.5 and is rounded to 16384, 2 and -3 are clamped to full
  // scale, NaN becomes silence, and the last value, half a step, is rounded up to 1.
  const std::vector<float> s = {1.0f, -1.0f, 0.5f, 2.0f, -3.0f, nan, 0.5f / 32767};
  const auto b = write_mono16(s, 16000);
  ASSERT_EQ(b.size(), 44u + 14);
  std::vector<std::int16_t> got(7);
  std::memcpy(got.data(), b.data() + 44, 14);
  EXPECT_EQ(got, (std::vector<std::int16_t>{32767, -32767, 16384, 32767, -32767, 0, 1}));
}

TEST(WavRoundTrip, SixteenBitFloatStereoAndExtensible) {
  std::vector<float> tone(4800);
  // The peak of 0.8 stays clear of the clamp, so only rounding and the two scales add an error.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8f * std::sin(0.05f * static_cast<float>(i));
  // 16-bit: written at 32767, read at 1/32768: within two steps.
  auto m = load_mono(write_mono16(tone, 48000));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->samples.size(), tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(m->samples[i], tone[i], 2.0 / 32767);
  // Float and extensible float: exact.
  for (std::uint16_t tag : {std::uint16_t{3}, std::uint16_t{0xFFFE}}) {
    SCOPED_TRACE(::testing::Message() << "format tag " << tag);
    auto f = load_mono(riff({{"fmt ", fmt_body(tag, 1, 32000, 32, 3)}, {"data", f32(tone)}}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rate, 32000u);
    EXPECT_EQ(f->samples, tone);
  }
  // Stereo: the average.
  std::vector<float> inter;
  for (float x : tone) {
    inter.push_back(x);
    // The right channel is -x / 2, so the average is (x - x / 2) / 2 = x / 4. Taking one channel
    // alone, or the sum, would give another value.
    inter.push_back(-x / 2);
  }
  auto st = load_mono(riff({{"fmt ", fmt_body(3, 2, 48000, 32)}, {"data", f32(inter)}}));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->samples.size(), tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_FLOAT_EQ(st->samples[i], tone[i] / 4);
}

TEST(WavFinalize, PatchesBothSizeFields) {
  char path[] = "/tmp/zelko_wav_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Written with no samples, so both size fields are still those of an empty file.
  const auto header = write_mono16({}, 48000);
  ASSERT_EQ(::write(fd, header.data(), header.size()), 44);
  const std::int16_t samples[3] = {1, 2, 3};
  ASSERT_EQ(::write(fd, samples, 6), 6);
  // The argument is the number of sample bytes, without the header.
  ASSERT_TRUE(finalize(6, fd));
  Bytes all(50);
  ASSERT_EQ(::pread(fd, all.data(), 50, 0), 50);
  ::close(fd);
  ::unlink(path);
  auto w = read(all);
  ASSERT_TRUE(w);
  // A data size left at 0 would give no samples here.
  EXPECT_EQ(w->channels[0].size(), 3u);
  std::uint32_t riff_size = 0;
  std::memcpy(&riff_size, all.data() + 4, 4);
  // 36 for the header and 6 for the samples, which is also the file's 50 bytes less 8.
  EXPECT_EQ(riff_size, 42u);
  // A failed write is reported to the caller.
  EXPECT_FALSE(finalize(6, -1));
}

}  // namespace
}  // namespace zelko::audio::wav

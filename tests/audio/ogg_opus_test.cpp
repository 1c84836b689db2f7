/*
 * Writes voice notes in memory with OggOpusWriter and reads them back both as raw pages and as
 * whole messages. The malformed cases start from a good file, change bytes at known header offsets
 * and reseal the page, so that the reader gets past the checksum and has to reject the content
 * itself. Edits without a reseal test the checksum instead.
 */
#include "audio/ogg_opus.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "audio/voice_note_length.hpp"
#include "audio/wav.hpp"

namespace zelko::audio::ogg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeatable bytes that differ by seed and wrap at 256, so a packet read back in the wrong place
// or cut short does not compare equal.
Bytes packet(std::size_t n, std::uint8_t seed) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  return p;
}

std::string error_of(const Bytes& b) {
  auto r = read_voice_message(b);
  return r ? "ok" : r.error().display();
}

// Recomputes a page's checksum after a test edits it.
void reseal(Bytes& file, std::size_t page_start) {
  const auto pages = read_pages(std::span(file.data() + page_start, file.size() - page_start));
  // Byte 26 of an Ogg page header holds the number of lacing values, which start at byte 27; their
  // sum is the payload length.
  std::size_t nseg = file[page_start + 26];
  std::size_t len = 27 + nseg;
  for (std::size_t i = 0; i < nseg; ++i) len += file[page_start + 27 + i];
  // The checksum covers the page with its own four bytes set to zero, so they must be cleared
  // before crc32 runs. The result is stored low byte first.
  std::memset(file.data() + page_start + 22, 0, 4);
  const std::uint32_t c = crc32(std::span(file.data() + page_start, len));
  for (int i = 0; i < 4; ++i) file[page_start + 22 + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

TEST(OggOpusWriter, EmptyNoteHasThreePagesWithGoodChecksums) {
  const Bytes file = OggOpusWriter::open(7, 312).finish();
  auto pages = read_pages(file);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].header_type, kBeginOfStream);
  EXPECT_EQ(std::memcmp((*pages)[0].data.data(), "OpusHead", 8), 0);
  EXPECT_EQ((*pages)[0].data.size(), 19u);
  EXPECT_EQ((*pages)[1].header_type, 0);
  // 8 bytes of "OpusTags", a 4-byte vendor length, the 5 letters at offset 12 and a 4-byte comment
  // count make 21.
  EXPECT_EQ((*pages)[1].data.size(), 21u);
  EXPECT_EQ(std::memcmp((*pages)[1].data.data() + 12, "zelko", 5), 0);
  EXPECT_EQ((*pages)[2].header_type, kEndOfStream);
  // The granule position includes the pre-skip, so a note without audio ends at 312 and its length
  // is 312 - 312 = 0.
  EXPECT_EQ((*pages)[2].granule, 312u);
  EXPECT_TRUE((*pages)[2].lacing.empty());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*pages)[i].serial, 7u);
    EXPECT_EQ((*pages)[i].sequence, i);
  }
  auto msg = read_voice_message(file);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->length, 0u);
  EXPECT_EQ(msg->pre_skip, 312);
}

TEST(OggOpusWriter, PagesOfFiftyPacketsAndTheirGranules) {
  auto w = OggOpusWriter::open(1, 312);
  std::vector<Bytes> sent;
  for (int i = 0; i < 120; ++i) {
    sent.push_back(packet(40 + i % 90, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(w.add_packet(sent.back(), 480));
  }
  const Bytes file = std::move(w).finish();
  auto pages = read_pages(file);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 5u);
  // Two header pages come first, so the 120 packets fill pages 2 to 4 as 50, 50 and 20. Page 2
  // ends at 312 + 50 * 480 = 24312.
  EXPECT_EQ((*pages)[2].lacing.size(), 50u);
  EXPECT_EQ((*pages)[3].lacing.size(), 50u);
  EXPECT_EQ((*pages)[4].lacing.size(), 20u);
  EXPECT_EQ((*pages)[2].granule, 312u + 24000);
  EXPECT_EQ((*pages)[3].granule, 312u + 48000);
  EXPECT_EQ((*pages)[4].granule, 312u + 57600);
  EXPECT_EQ((*pages)[4].header_type, kEndOfStream);
  auto msg = read_voice_message(file);
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->packets.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), msg->packets[i].begin(), msg->packets[i].end()));
  EXPECT_EQ(msg->length, 57600u);
  EXPECT_EQ(msg->channels, 1);
  // 57600 samples at 48 per millisecond are 1200 ms.
  EXPECT_EQ(clip::voice_note_length(file).value(), 1200u);
}

TEST(OggOpusWriter, LacingOfLongPackets) {
  auto w = OggOpusWriter::open(2, 0);
  w.add_packet(packet(255, 1), 480);
  w.add_packet(packet(600, 2), 480);
  const Bytes file = std::move(w).finish();
  auto pages = read_pages(file);
  ASSERT_TRUE(pages);
  const auto lacing = (*pages)[2].lacing;
  // A packet ends at the first lacing value below 255, so one of exactly 255 bytes needs a closing
  // 0, and 600 splits into 255 + 255 + 90.
  EXPECT_EQ(Bytes(lacing.begin(), lacing.end()), (Bytes{255, 0, 255, 255, 90}));
  // 1,300-byte packets take six values each: 42 fill a page.
  auto big = OggOpusWriter::open(3, 0);
  for (int i = 0; i < 43; ++i) big.add_packet(packet(1300, 3), 480);
  const Bytes big_file = std::move(big).finish();
  auto bp = read_pages(big_file);
  ASSERT_TRUE(bp);
  // 42 * 6 = 252 values; another packet would need 258, and a page holds at most 255.
  EXPECT_EQ((*bp)[2].lacing.size(), 252u);
  EXPECT_EQ((*bp)[3].lacing.size(), 6u);
  auto huge = OggOpusWriter::open(4, 0);
  EXPECT_FALSE(huge.add_packet(Bytes(70000), 480));
}

TEST(OggOpusReader, MalformedFilesGiveTheirErrors) {
  auto w = OggOpusWriter::open(9, 312);
  for (int i = 0; i < 60; ++i) w.add_packet(packet(80, static_cast<std::uint8_t>(i)), 480);
  const Bytes good = std::move(w).finish();
  ASSERT_EQ(error_of(good), "ok");
  // One flipped byte anywhere in a page.
  for (std::size_t at :
       {std::size_t{5}, std::size_t{30}, std::size_t{60}, good.size() / 2, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x40;
    EXPECT_EQ(error_of(bad), "a page of the file is damaged") << at;
  }
  EXPECT_EQ(error_of(Bytes(good.begin(), good.end() - 10)), "the file is cut short");
  EXPECT_EQ(error_of(Bytes(good.begin(), good.begin() + 2)), "the file is cut short");
  EXPECT_EQ(error_of({}), "the file is cut short");
  // Without the end-of-stream page.
  auto pages = read_pages(good).value();
  // The lacing spans point into good, and the table starts 27 bytes into its page, so this gives
  // the offset of the page. The same offset holds in a copy of the file.
  const std::size_t last_start = static_cast<std::size_t>(pages.back().lacing.data() - good.data()) - 27;
  EXPECT_EQ(error_of(Bytes(good.begin(), good.begin() + static_cast<long>(last_start))),
            "the file is cut short");
  // Mapping family 1.
  Bytes fam = good;
  // The head page has one lacing value, so its payload starts at 27 + 1 = 28; the mapping family
  // is byte 18 of OpusHead.
  fam[28 + 18] = 1;
  reseal(fam, 0);
  EXPECT_EQ(error_of(fam), "not an Ogg Opus voice message");
  // A wrong serial on a data page.
  Bytes serial = good;
  const std::size_t third = static_cast<std::size_t>(pages[2].lacing.data() - good.data()) - 27;
  // The serial number starts at byte 14 of the page header.
  serial[third + 14] ^= 1;
  reseal(serial, third);
  EXPECT_EQ(error_of(serial), "not an Ogg Opus voice message");
  // Only the head page.
  EXPECT_EQ(error_of(Bytes(good.begin(), good.begin() + 28 + 19)), "the file is cut short");
  EXPECT_EQ(error_of(wav::write_mono16(std::vector<float>(100, 0.1f), 48000)), "not an Ogg file");
  EXPECT_EQ(clip::voice_note_length(fam).error().display(), "cannot play: not an Ogg Opus voice message");
  EXPECT_EQ(error_kind(clip::voice_note_length(fam).error()), ErrorKind::NotVoiceMessage);
}

TEST(VoiceNoteLength, StereoRefusedAndHugeGranuleSaturates) {
  Bytes stereo = OggOpusWriter::open(5, 0).finish();
  // Byte 9 of OpusHead is the channel count.
  stereo[28 + 9] = 2;
  reseal(stereo, 0);
  EXPECT_EQ(clip::voice_note_length(stereo).error().display(), "cannot play: not a mono voice message");
  EXPECT_EQ(error_kind(clip::voice_note_length(stereo).error()), ErrorKind::CannotPlay);
  Bytes huge = OggOpusWriter::open(5, 0).finish();
  auto pages = read_pages(huge).value();
  const std::size_t last = static_cast<std::size_t>(pages.back().lacing.data() - huge.data()) - 27;
  for (int i = 0; i < 8; ++i) huge[last + 6 + i] = 0xFF;  // granule 2^64 - 1
  reseal(huge, last);
  // The reader keeps the full 64-bit sample count, but the length in milliseconds has 32 bits and
  // stops at 2^32 - 1 instead of wrapping.
  EXPECT_EQ(clip::voice_note_length(huge).value(), 4294967295u);
  EXPECT_EQ(read_voice_message(huge)->length, UINT64_MAX);
}

}  // namespace
}  // namespace zelko::audio::ogg

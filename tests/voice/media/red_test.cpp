#include "voice/media/red.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::voice::red {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(RedBuild, GoldenBytesOfTwoBlocks) {
  const Bytes older = {0xA1, 0xA2, 0xA3};
  const Bytes newer = {0xB1, 0xB2};
  const Bytes primary = {0xC1, 0xC2, 0xC3, 0xC4};
  const RedBlock blocks[] = {{older, 2400}, {newer, 480}};
  Bytes out;
  build(111, primary, blocks, out);
  const Bytes expected = {0x80 + 111, 0x25, 0x80, 3,    0x80 + 111, 0x07, 0x80, 2,    111,
                          0xA1,       0xA2, 0xA3, 0xB1, 0xB2,       0xC1, 0xC2, 0xC3, 0xC4};
  EXPECT_EQ(out, expected);

  // Lengths above 255 use the two spare bits; the largest offset fills all 14 bits.
  const Bytes long_block(700, 0x55);
  const RedBlock wide[] = {{long_block, kMaxOffset}};
  build(111, primary, wide, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5),
            (Bytes{0x80 + 111, 0xFF, 0xFC | (700 >> 8), 700 & 0xFF, 111}));
  auto parsed = parse(out);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->count, 2u);
  EXPECT_EQ(parsed->blocks[0].ts_offset, kMaxOffset);
  EXPECT_EQ(parsed->blocks[0].data.size(), 700u);
  EXPECT_EQ(bytes_of(parsed->blocks[1].data), primary);
}

TEST(RedBuild, BlocksOutsideTheLimitsAreLeftOut) {
  const Bytes data = {1, 2};
  const Bytes too_long(1024, 7);
  const RedBlock blocks[] = {{data, 0}, {data, kMaxOffset + 1}, {too_long, 480}, {data, 960}};
  Bytes out;
  build(111, Bytes{9}, blocks, out);
  EXPECT_EQ(out, (Bytes{0x80 + 111, 0x0F, 0x00, 2, 111, 1, 2, 9}));
  build(111, Bytes{9}, {}, out);
  EXPECT_EQ(out, (Bytes{111, 9}));
}

TEST(RedParse, RoundTripAndTheLastTwoBlocks) {
  const Bytes a = {0xA}, b = {0xB, 0xB}, c = {0xC, 0xC, 0xC}, primary = {0xD};
  const RedBlock three[] = {{a, 1440}, {b, 960}, {c, 480}};
  Bytes out;
  build(111, primary, three, out);
  auto parsed = parse(out);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->count, 3u);
  EXPECT_EQ(bytes_of(parsed->blocks[0].data), b);
  EXPECT_EQ(parsed->blocks[0].ts_offset, 960u);
  EXPECT_EQ(bytes_of(parsed->blocks[1].data), c);
  EXPECT_EQ(parsed->blocks[1].ts_offset, 480u);
  EXPECT_EQ(bytes_of(parsed->blocks[2].data), primary);
  EXPECT_EQ(parsed->blocks[2].ts_offset, 0u);
}

TEST(RedParse, MalformedPayloads) {
  struct Case {
    const char* what;
    Bytes payload;
    std::optional<std::size_t> blocks;  // nothing: malformed
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"three bytes of a header", {0x80 | 111, 0x07, 0x80}, std::nullopt},
      {"headers and no final header", {0x80 | 111, 0x07, 0x80, 0x00}, std::nullopt},
      {"block data past the end", {0x80 | 111, 0x07, 0x80, 0x05, 111, 1, 2}, std::nullopt},
      {"earlier block data past the end",
       {0x80 | 111, 0x0F, 0x00, 9, 0x80 | 111, 0x07, 0x80, 0, 0x80 | 111, 0x07, 0x80, 0, 111},
       std::nullopt},
      {"primary only", {111, 1, 2, 3}, 1},
      {"final header alone: an empty primary", {111}, 1},
      {"empty redundant block", {0x80 | 111, 0x07, 0x80, 0x00, 111, 4}, 2},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.payload);
    ASSERT_EQ(parsed.has_value(), c.blocks.has_value()) << c.what;
    if (parsed) {
      EXPECT_EQ(parsed->count, *c.blocks) << c.what;
    }
  }
  const Bytes plain_payload = {111, 1, 2, 3};
  auto plain = parse(plain_payload);
  EXPECT_EQ(bytes_of(plain->blocks[0].data), (Bytes{1, 2, 3}));
}

TEST(RedDedup, RemembersTheLast64Numbers) {
  Dedup dedup;
  EXPECT_TRUE(dedup.insert(500));
  EXPECT_FALSE(dedup.insert(500));
  for (std::uint16_t n = 0; n < 63; ++n) EXPECT_TRUE(dedup.insert(1000 + n));
  EXPECT_FALSE(dedup.insert(500));  // 64 remembered: still there
  EXPECT_TRUE(dedup.insert(2000));  // pushes 500 out
  EXPECT_TRUE(dedup.insert(500));
}

}  // namespace
}  // namespace zelko::voice::red

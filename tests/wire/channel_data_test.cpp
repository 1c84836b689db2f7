/*
 * Checks ChannelData framing in both directions: encoding writes number, length, payload and
 * padding to a multiple of four, and parsing returns just the counted bytes.
 */
#include "wire/channel_data.hpp"

#include <gtest/gtest.h>

namespace zelko::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ChannelData, PadsToWholeWords) {
  Bytes out;
  encode_channel_data(0x4001, Bytes{1, 2, 3, 4, 5}, out);
  EXPECT_EQ(out, (Bytes{0x40, 0x01, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
  // out still holds 12 bytes here, so a size of 8 shows that encoding replaces old content.
  encode_channel_data(0x4001, Bytes{1, 2, 3, 4}, out);
  EXPECT_EQ(out.size(), 8u);
}

TEST(ChannelData, ReadsExactlyTheLengthField) {
  const Bytes msg = {0x40, 0x01, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0};
  auto v = parse_channel_data(msg);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->number, 0x4001);
  EXPECT_EQ(Bytes(v->data.begin(), v->data.end()), (Bytes{1, 2, 3, 4, 5}));
  const Bytes bare = {0x40, 0x00, 0, 0};
  auto empty = parse_channel_data(bare);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
}

TEST(ChannelData, RefusesWhatIsNotChannelData) {
  // In turn: too short for the four-byte header, a number above the accepted range, one just below
  // it, and a length of 1 with no payload.
  EXPECT_FALSE(parse_channel_data(Bytes{0x40, 0x00, 0}));
  EXPECT_FALSE(parse_channel_data(Bytes{0x80, 0x00, 0, 0}));
  EXPECT_FALSE(parse_channel_data(Bytes{0x3F, 0xFF, 0, 0}));
  EXPECT_FALSE(parse_channel_data(Bytes{0x40, 0x00, 0, 1}));
}

}  // namespace
}  // namespace zelko::wire

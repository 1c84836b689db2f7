// DCEP messages on the wire.
#include "stack/dcep_message.hpp"

#include <gtest/gtest.h>

using namespace zelko::stack;

namespace {

// Encodes an Open with a different value in each field, so that two swapped fields would show in
// the bytes, then parses the result back.
TEST(DcepMessage, OpenEncodesToTheRfcLayoutAndParsesBack) {
  dcep::Open o;
  o.channel_type = dcep::ChannelType::PartialReliableRexmitUnordered;
  o.priority = 512;
  o.reliability_parameter = 0x01020304;
  o.label = "ab";
  o.protocol = "p";
  const auto bytes = dcep::encode(o);
  // Multi-byte fields go out high byte first: priority 512 becomes 0x02 0x00. Both text lengths, 2
  // and 1, come before the text itself, so 12 fixed bytes plus "abp" make 15.
  const std::vector<std::uint8_t> expected = {0x03, 0x81, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04,
                                              0x00, 0x02, 0x00, 0x01, 'a',  'b',  'p'};
  EXPECT_EQ(bytes, expected);
  auto back = dcep::parse(bytes);
  ASSERT_TRUE(back.has_value());
  const auto& p = std::get<dcep::Open>(*back);
  EXPECT_EQ(p.channel_type, o.channel_type);
  EXPECT_FALSE(p.ordered());
  EXPECT_EQ(p.priority, 512);
  EXPECT_EQ(p.reliability_parameter, 0x01020304u);
  EXPECT_EQ(p.label, "ab");
  EXPECT_EQ(p.protocol, "p");
  EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*dcep::parse(dcep::encode_ack())));
}

TEST(DcepMessage, MalformedMessagesAreRefused) {
  // Apart from the empty and one-byte rows, each starts with 0x03, the type byte of the Open
  // above.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x01},
      {0x03, 0x00, 0x00},
      {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},              // unknown channel type
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},              // label missing
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'},         // a byte too many
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},  // lengths past the end
  };
  // The size printed on failure narrows down the row: 0, 1, 3 and 13 are unique, 12 is shared by
  // three.
  for (const auto& b : bad) EXPECT_FALSE(dcep::parse(b).has_value()) << b.size();
}

}  // namespace

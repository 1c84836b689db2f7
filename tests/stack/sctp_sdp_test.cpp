// The m=application attribute values.
#include "stack/sctp_sdp.hpp"

#include <gtest/gtest.h>

using namespace zelko::stack;

namespace {

TEST(SctpSdp, PortAndMaxMessageSizeValues) {
  EXPECT_EQ(sctp_sdp::parse_port("5000"), 5000);
  EXPECT_EQ(sctp_sdp::format_port(5000), "5000");
  EXPECT_EQ(sctp_sdp::parse_max_message_size("262144"), 262144u);
  EXPECT_EQ(sctp_sdp::parse_max_message_size("0"), 0u);
  // Beyond 32 bits is as good as unlimited.
  EXPECT_EQ(sctp_sdp::parse_max_message_size("1099511627776"), 0xFFFFFFFFu);
  EXPECT_EQ(sctp_sdp::format_max_message_size(65536), "65536");
  // 65536 is one past the largest 16-bit port, and 0 is refused here although it is a valid
  // message size.
  for (const char* bad :
       {"", "0", "65536", "-1", "+5", " 5000", "5000 ", "50a0", "99999999999999999999999"}) {
    EXPECT_FALSE(sctp_sdp::parse_port(bad).has_value()) << bad;
  }
  // The last value is ten times 2^64 and does not fit 64 bits, so it is refused; 2^40 above does
  // fit and is capped at the 32-bit maximum.
  for (const char* bad : {"", "-1", "1e6", "12 ", "184467440737095516160"}) {
    EXPECT_FALSE(sctp_sdp::parse_max_message_size(bad).has_value()) << bad;
  }
  EXPECT_EQ(std::string(sctp_sdp::kProtocolAndFormat), "UDP/DTLS/SCTP webrtc-datachannel");
}

}  // namespace

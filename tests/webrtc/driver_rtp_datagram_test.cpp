/*
 * Runs carries_rtp over a table of hand-built datagrams. Each is a few telling head bytes, padded
 * by bytes() with zeros to a stated size, because only the head and the length matter to the
 * expected answers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "webrtc/peer_connection/driver/rtp_datagram.hpp"

namespace zelko::webrtc::peer_connection {
namespace {

std::vector<std::uint8_t> bytes(std::vector<std::uint8_t> head, std::size_t size) {
  head.resize(size, 0);
  return head;
}

TEST(DriverRtpDatagram, OnlyRtpCountsAloneOrInATurnChannelFrame) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool rtp;
  };
  // RTP and RTCP share the version bits, so the second byte decides: 111 counts with or without
  // 0x80, 200 and 201 do not. A channel frame puts 4 bytes ahead, so 64 bytes hold 60 of payload.
  const Case cases[] = {
      {"Opus", bytes({0x80, 111}, 60), true},
      {"Opus with the marker bit", bytes({0x80, 0x80 | 111}, 60), true},
      {"RED with the marker bit", bytes({0x90, 0x80 | 63}, 80), true},
      {"RTCP sender report", bytes({0x80, 200}, 60), false},
      {"RTCP receiver report in a compound", bytes({0x81, 201}, 60), false},
      {"STUN binding request", bytes({0x00, 0x01}, 40), false},
      {"DTLS handshake", bytes({22, 0xfe}, 100), false},
      {"shorter than an RTP header", bytes({0x80, 111}, 11), false},
      {"RTP in channel 0x4000", bytes({0x40, 0x00, 0x00, 60, 0x80, 111}, 64), true},
      {"RTCP in channel 0x4fff", bytes({0x4f, 0xff, 0x00, 60, 0x80, 200}, 64), false},
      {"a channel frame too short for RTP", bytes({0x40, 0x00, 0x00, 4, 0x80, 111}, 8), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(carries_rtp(c.datagram), c.rtp) << c.what;
}

}  // namespace
}  // namespace zelko::webrtc::peer_connection

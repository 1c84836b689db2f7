/*
 * Checks parse_rtp and marshal_rtp from both ends: hand-built wire bytes go in and fields come
 * out, or fields are set, marshalled and parsed back. Malformed input and fields that cannot be
 * encoded have to give a result that tests as false. The last test covers the check that tells
 * RTCP from RTP by the first two bytes. The tests share no state, so their order does not matter.
 */
#include "wire/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpPacket, ParsesHeaderWithOneByteExtensionAndPadding) {
  const Bytes d = {
      0xB1, 0xE0, 0x12, 0x34,  // V=2 P X CC=1, M PT=96, seq 0x1234
      0x00, 0x00, 0x10, 0x00,  // timestamp
      0xDE, 0xAD, 0xBE, 0xEF,  // ssrc
      0x00, 0x00, 0x00, 0x07,  // csrc
      0xBE, 0xDE, 0x00, 0x02,  // one-byte profile, 2 words
      0x51, 0xAA, 0xBB, 0x00,  // id 5 len 2, padding
      0x30, 0xCC, 0x00, 0x00,  // id 3 len 1, padding
      0x01, 0x02, 0x03,        // payload
      0x00, 0x02,              // padding of 2
  };
  auto p = parse_rtp(d);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 96);
  EXPECT_EQ(p->header.sequence_number, 0x1234);
  EXPECT_EQ(p->header.timestamp, 0x1000u);
  EXPECT_EQ(p->header.ssrc, 0xDEADBEEFu);
  EXPECT_EQ(p->header.csrc, std::vector<std::uint32_t>{7});
  ASSERT_EQ(p->header.extensions.size(), 2u);
  EXPECT_EQ(p->header.find_extension(5)->payload, SharedBytes(Bytes{0xAA, 0xBB}));
  EXPECT_EQ(p->header.find_extension(3)->payload, SharedBytes(Bytes{0xCC}));
  // The block holds three zero bytes, but only the two after the last element count, not the one
  // between ids 5 and 3.
  EXPECT_EQ(p->header.extensions_padding, 2u);
  EXPECT_EQ(p->payload, SharedBytes(Bytes{1, 2, 3}));
  EXPECT_EQ(p->padding_size, 2);

  // Compares fields, not raw bytes, after a second trip; the padding count has to survive it too.
  auto again = parse_rtp(*marshal_rtp(*p));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.extensions, p->header.extensions);
  EXPECT_EQ(again->payload, p->payload);
  EXPECT_EQ(again->padding_size, 2);
}

TEST(RtpPacket, RoundTripsTwoByteAndForeignProfiles) {
  RtpPacket p;
  p.header.sequence_number = 65535;
  p.header.ssrc = 1;
  p.header.extension_profile = 0x1000;
  // Neither id 200 nor a 20-byte value fits the one-byte form, which cannot hold an empty value
  // either. The elements take 2+20 and 2+0 bytes, 24 in all, so no fill is needed and the packet
  // is 12+4+24+2 = 42 bytes.
  p.header.set_extension(200, SharedBytes(Bytes(20, 0x5A)));
  p.header.set_extension(1, SharedBytes(Bytes{}));
  p.payload = SharedBytes(Bytes{9, 9});
  auto bytes = marshal_rtp(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), p.marshal_size());
  auto back = parse_rtp(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.extensions, p.header.extensions);

  RtpPacket raw;
  raw.header.extension_profile = 0xABCD;
  // Under a profile with no known element layout the data is one opaque entry. Eight bytes are two
  // whole words, so the length comes back unchanged.
  raw.header.set_extension(0, SharedBytes(Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  auto rb = parse_rtp(*marshal_rtp(raw));
  ASSERT_TRUE(rb);
  ASSERT_EQ(rb->header.extensions.size(), 1u);
  EXPECT_EQ(rb->header.extensions[0].payload.size(), 8u);
}

TEST(RtpPacket, RejectsEveryBadLength) {
  const Bytes base = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"short", Bytes(base.begin(), base.begin() + 11)},
      {"version",
       [&] {
         auto b = base;
         b[0] = 0x40;
         return b;
       }()},
      {"csrc list",
       [&] {
         auto b = base;
         b[0] = 0x82;
         b.insert(b.end(), {0, 0, 0, 1});
         return b;
       }()},
      {"extension header",
       [&] {
         auto b = base;
         b[0] = 0x90;
         b.insert(b.end(), {0xBE, 0xDE});
         return b;
       }()},
      {"extension words",
       [&] {
         auto b = base;
         b[0] = 0x90;
         // Two words promise 8 bytes, but only 4 follow.
         b.insert(b.end(), {0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0});
         return b;
       }()},
      {"element past block",
       [&] {
         auto b = base;
         b[0] = 0x90;
         // 0x13 means id 1 and length 3+1 = 4, while the one-word block has three bytes left.
         b.insert(b.end(), {0xBE, 0xDE, 0, 1, 0x13, 0, 0, 0});
         return b;
       }()},
      {"padding zero",
       [&] {
         auto b = base;
         b[0] = 0xA0;
         b.push_back(0);
         return b;
       }()},
      {"padding too long",
       [&] {
         auto b = base;
         b[0] = 0xA0;
         // The count includes its own byte, so 3 overruns the two bytes after the header.
         b.insert(b.end(), {0, 3});
         return b;
       }()},
      {"padding no payload",
       [&] {
         auto b = base;
         // Nothing follows the header, whose own last byte, 2, must not be read as a padding
         // count.
         b[0] = 0xA0;
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_rtp(c.bytes)) << c.what;
}

TEST(RtpPacket, RefusesToWriteOutOfRangeFields) {
  RtpPacket p;
  // The CSRC count has four bits, so 15 is the most a header can carry.
  p.header.csrc.assign(16, 1);
  EXPECT_FALSE(marshal_rtp(p));
  RtpPacket q;
  q.header.set_extension(15, SharedBytes(Bytes{1}));
  EXPECT_FALSE(marshal_rtp(q));
  RtpPacket r;
  // The one-byte form stores length minus one in four bits, so 16 bytes is the limit.
  r.header.set_extension(2, SharedBytes(Bytes(17, 0)));
  EXPECT_FALSE(marshal_rtp(r));
}

TEST(RtpPacket, TellsRtcpFromRtp) {
  EXPECT_TRUE(looks_like_rtcp(Bytes{0x80, 200}));
  EXPECT_TRUE(looks_like_rtcp(Bytes{0x81, 205}));
  EXPECT_FALSE(looks_like_rtcp(Bytes{0x80, 111}));
  // 0xE0 is the marker bit plus payload type 96; the resulting 224 must still count as RTP.
  EXPECT_FALSE(looks_like_rtcp(Bytes{0x80, 0xE0}));
}

}  // namespace
}  // namespace zelko::wire

/*
 * Builds STUN and TURN messages with MessageBuilder, decodes them with Message::decode and reads
 * them back through the typed getters. Most of the bad-input tests start from the bytes of
 * sample(), then cut or overwrite them. Checks happen at three stages: build() refuses values that
 * cannot be encoded, decode() refuses broken framing or a bad fingerprint, and the getters and
 * check_integrity refuse bad values in a message that did decode.
 */
#include "wire/stun_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire/stun_attributes.hpp"

namespace zelko::wire::stun {
namespace {

// Gives 88 bytes: a 20-byte header and 68 bytes of attributes. The 7-byte username needs one byte
// of fill, so padding is covered too. The order of the last two calls matters, as FINGERPRINT has
// to come last and covers MESSAGE-INTEGRITY.
std::vector<std::uint8_t> sample() {
  TransactionId tid;
  for (std::size_t i = 0; i < 12; ++i) tid.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return MessageBuilder(kBindingRequest, tid)
      .add_username("abc:def")
      .add_ice_controlling(0x0102030405060708ull)
      .add_priority(2130706431)
      .add_use_candidate()
      .add_message_integrity(short_term_key("0123456789abcdef"))
      .add_fingerprint()
      .build()
      .value();
}

TEST(StunMessage, RoundTripKeepsTypeIdAndAttributeOrder) {
  auto bytes = sample();
  auto m = Message::decode(bytes);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->message_class(), MessageClass::Request);
  EXPECT_EQ(m->method(), 1);
  EXPECT_EQ(m->transaction_id().debug_text(), "TransactionId([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])");
  std::vector<std::uint16_t> types;
  for (auto& a : m->attributes()) types.push_back(a.type);
  EXPECT_EQ(types,
            (std::vector<std::uint16_t>{attr::kUsername, attr::kIceControlling, attr::kPriority,
                                        attr::kUseCandidate, attr::kMessageIntegrity, attr::kFingerprint}));
  EXPECT_EQ(get_tiebreaker(*m, attr::kIceControlling).value(), 0x0102030405060708ull);
  EXPECT_TRUE(m->check_integrity(short_term_key("0123456789abcdef")));
}

// The two class bits sit at 0x010 and 0x100, with the method bits split around them. ChannelBind
// is method 9 and an error response sets both class bits, so the value is 0x009 + 0x110 = 0x119.
TEST(StunMessage, MessageTypeBitsInterleave) {
  struct Case {
    MessageType t;
    std::uint16_t v;
  } cases[] = {{kBindingRequest, 0x0001},
               {kBindingSuccess, 0x0101},
               {kBindingError, 0x0111},
               {kBindingIndication, 0x0011},
               {{Method::Allocate, MessageClass::Request}, 0x0003},
               {{Method::Send, MessageClass::Indication}, 0x0016},
               {{Method::Data, MessageClass::Indication}, 0x0017},
               {{Method::ChannelBind, MessageClass::ErrorResponse}, 0x0119}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << c.v);
    EXPECT_EQ(c.t.value(), c.v);
    EXPECT_EQ(MessageType::from_value(c.v), c.t);
  }
  // A method without a name is printed in hex, without leading zeros.
  EXPECT_EQ(method_text(0x0ab), "0xab");
}

TEST(StunMessage, EveryTruncationIsRejected) {
  auto bytes = sample();
  // Runs from an empty buffer to one byte short. Below 20 bytes the header is incomplete; from
  // there on the header length no longer matches the bytes present.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(Message::decode(cut)) << n;
  }
}

TEST(StunMessage, LyingLengthsAreRejected) {
  auto bytes = sample();
  // The header length, then each attribute's length, set to every other value.
  std::vector<std::size_t> length_fields = {2};
  // Walks the intact message to find where each attribute starts. The stored length leaves out the
  // fill, so it is rounded up to a multiple of four: the username's 7 becomes 8, and the next
  // attribute starts at 20+4+8 = 32.
  for (std::size_t pos = 20; pos < bytes.size();) {
    length_fields.push_back(pos + 2);
    std::size_t len = (bytes[pos + 2] << 8) | bytes[pos + 3];
    pos += 4 + ((len + 3) & ~std::size_t{3});
  }
  for (auto at : length_fields) {
    std::size_t truth = (bytes[at] << 8) | bytes[at + 1];
    // Tries each value up to 300, which covers any length that could fit in the 88 bytes, then
    // each 997th value up to the 16-bit limit to keep the run short.
    for (std::size_t lie = 0; lie < 0x10000; lie += (lie < 300 ? 1 : 997)) {
      if (lie == truth) continue;
      auto bad = bytes;
      bad[at] = static_cast<std::uint8_t>(lie >> 8);
      bad[at + 1] = static_cast<std::uint8_t>(lie);
      auto m = Message::decode(bad);
      // A lie that swallows the rest of the message still frames; it must then
      // not pass as authenticated. Any other lie must be refused.
      if (m) {
        // A username length of 64 reaches exactly to the end, 20+4+64 = 88, and hides both
        // trailing attributes, so the message decodes without them. A length of 8 instead of 7
        // leaves the framing as it was, and there the fingerprint has to catch it.
        EXPECT_FALSE(m->has(attr::kFingerprint)) << "field " << at << " length " << lie;
        EXPECT_FALSE(m->check_integrity(short_term_key("0123456789abcdef")))
            << "field " << at << " length " << lie;
      }
    }
  }
}

TEST(StunMessage, MalformedHeadersAndAttributes) {
  auto good = sample();
  // Copies the good message and changes one byte, so each refusal comes from that byte alone.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  EXPECT_FALSE(Message::decode(with(0, 0x80)));             // leading bits
  EXPECT_FALSE(Message::decode(with(4, 0x22)));             // cookie
  EXPECT_FALSE(Message::decode(with(good.size() - 1, 0)));  // fingerprint value

  // FINGERPRINT in the middle.
  auto mid =
      MessageBuilder(kBindingRequest, TransactionId{}).add_fingerprint().add_priority(1).build().value();
  EXPECT_FALSE(Message::decode(mid));

  // Attributes after MESSAGE-INTEGRITY are ignored.
  auto after = MessageBuilder(kBindingRequest, TransactionId{})
                   .add_message_integrity(short_term_key("k"))
                   .add_priority(7)
                   .build()
                   .value();
  auto m = Message::decode(after);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has(attr::kPriority));
  // The HMAC covers only what precedes MESSAGE-INTEGRITY, with the header length taken as if the
  // message ended there. The PRIORITY added afterwards therefore does not upset it.
  EXPECT_TRUE(m->check_integrity(short_term_key("k")));

  // Wrong value sizes.
  auto small = MessageBuilder(kBindingRequest, TransactionId{})
                   .add(attr::kIceControlling, std::vector<std::uint8_t>(7))
                   .add(attr::kPriority, std::vector<std::uint8_t>(3))
                   .add(attr::kXorMappedAddress, std::vector<std::uint8_t>{0, 1, 0, 0, 1, 2})
                   .add(attr::kErrorCode, std::vector<std::uint8_t>{0, 0, 9, 0})
                   .build()
                   .value();
  auto s = Message::decode(small).value();
  EXPECT_EQ(get_tiebreaker(s, attr::kIceControlling).error().text(), "attribute size is invalid");
  EXPECT_EQ(get_priority(s).error().text(), "attribute size is invalid");
  EXPECT_FALSE(get_xor_address(s, attr::kXorMappedAddress));
  EXPECT_FALSE(get_error_code(s));
  // A missing attribute reports a different error from one of the wrong size, so callers can tell
  // them apart.
  EXPECT_EQ(get_username(s).error().text(), "attribute not found");
  // With no MESSAGE-INTEGRITY present the check must fail, not pass for lack of anything to
  // compare.
  EXPECT_EQ(s.check_integrity(short_term_key("k")).error().text(), "integrity check failed");
}

TEST(StunMessage, TurnAttributesRoundTrip) {
  // The IPv6 address is XORed with the cookie and the transaction id, the IPv4 one with the cookie
  // alone, so the pair covers both paths.
  auto peer = *SocketAddr::parse("[2001:db8::1]:4000");
  auto relayed = *SocketAddr::parse("203.0.113.9:50000");
  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  auto key = long_term_key("user", "realm", "pass");
  auto bytes = MessageBuilder({Method::Allocate, MessageClass::ErrorResponse}, TransactionId::random())
                   .add_error_code(438, reason_phrase(438))
                   .add_realm("realm")
                   .add_nonce("nonce")
                   .add_lifetime(600)
                   .add_requested_transport()
                   .add_channel_number(0x4001)
                   .add_data(data)
                   .add_xor_address(attr::kXorPeerAddress, peer)
                   .add_xor_address(attr::kXorRelayedAddress, relayed)
                   .add_message_integrity(key)
                   .add_fingerprint()
                   .build();
  ASSERT_TRUE(bytes);
  auto m = Message::decode(*bytes).value();
  EXPECT_EQ(get_error_code(m)->code, 438);
  EXPECT_EQ(get_error_code(m)->reason, "Stale Nonce");
  EXPECT_EQ(get_lifetime(m).value(), 600u);
  // 17 is the IP protocol number of UDP, which add_requested_transport writes without being given
  // an argument.
  EXPECT_EQ(get_requested_transport(m).value(), 17);
  EXPECT_EQ(get_channel_number(m).value(), 0x4001);
  auto d = get_data(m).value();
  // Five bytes are padded to eight on the wire; the getter must return just the five.
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), data);
  EXPECT_EQ(get_xor_address(m, attr::kXorPeerAddress).value(), peer);
  EXPECT_EQ(get_xor_address(m, attr::kXorRelayedAddress).value(), relayed);
  EXPECT_TRUE(m.check_integrity(key));
}

TEST(StunMessage, BuilderRefusesOversizedValues) {
  // Each refusal surfaces at build(), so calls can be chained without checks in between. A
  // username may have at most 512 bytes, making 513 the first length refused.
  EXPECT_FALSE(MessageBuilder(kBindingRequest, TransactionId{}).add_username(std::string(513, 'a')).build());
  EXPECT_FALSE(MessageBuilder(kBindingRequest, TransactionId{}).add_error_code(99, "x").build());
  std::vector<std::uint8_t> big(40000);
  // Each value fits a 16-bit length by itself, but together they need 2 * (4 + 40000) = 80008
  // bytes, more than the header length can hold.
  EXPECT_FALSE(MessageBuilder(kBindingRequest, TransactionId{}).add_data(big).add_data(big).build());
}

// The last value of a message of the largest size starts past offset 65535.
TEST(StunMessage, LargestMessageKeepsItsLastAttribute) {
  // The attributes take 4+65520 and 4+4 bytes, 65532 in all, the largest multiple of four that a
  // 16-bit length can hold. The software text starts at 20+65524+4 = 65548, which a 16-bit offset
  // would wrap to 12, so offsets into a message need a wider type.
  std::vector<std::uint8_t> big(65520, 0xAB);
  auto bytes = MessageBuilder({Method::Send, MessageClass::Indication}, TransactionId::random())
                   .add_data(big)
                   .add_software("zelk")
                   .build()
                   .value();
  ASSERT_EQ(bytes.size(), 20u + 65532u);
  auto m = Message::decode(bytes).value();
  EXPECT_EQ(get_software(m).value(), "zelk");
  EXPECT_EQ(get_data(m).value().size(), big.size());
}

}  // namespace
}  // namespace zelko::wire::stun

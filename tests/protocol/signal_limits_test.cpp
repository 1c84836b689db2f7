// Signalling texts over their limits: read over, counted and not kept, while
// the rest of the frame is read as usual (the sender is known) and every
// reading error stays the one the frame gives without limits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/debug_text.hpp"
#include "protocol/server_msg.hpp"

namespace zelko::protocol {
namespace {

// The first number bounds an sdp and the second a candidate. Both are small so that a case can sit
// exactly at a limit or one byte past it.
constexpr SignalLimits kLimits{16, 8};

// Folds the message, its overrun and any reading error into one string, so a single comparison
// checks all three. A text within its limit adds no suffix, so an unexpected overrun fails the
// comparison too.
std::string limited(std::string_view text) {
  auto read = ServerMsg::from_json(text, kLimits);
  if (!read) return read.error().text();
  std::string out = debug_text(read->msg);
  if (read->overrun) out += fmt::format(" overrun {} of {}", read->overrun->bytes, read->overrun->limit);
  return out;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SignalLimits, TextsOverTheirLimitAreNotKeptAndTheirSenderIsKnown) {
  const std::string at_limit = repeat("a", 16);
  const std::string over = repeat("a", 17);
  // The raw string keeps the backslashes, so each piece is 7 bytes of JSON but 5 once decoded.
  // Three pieces are over 16 as written and under it decoded, so counting the raw text would fail
  // this case.
  const std::string crlf3 = repeat(R"(v=0\r\n)", 3);  // 21 bytes of text, 15 decoded
  const std::string crlf4 = repeat(R"(v=0\r\n)", 4);  // 20 decoded
  // One escape takes 6 bytes in the JSON and 2 in UTF-8. Eight of them land exactly on the limit,
  // and nine exceed it at 18 bytes though they are only 9 characters, so the limit counts bytes
  // and not characters.
  const std::string e8 = repeat(R"(\u00e9)", 8);      // 16 decoded
  const std::string e9 = repeat(R"(\u00e9)", 9);      // 18 decoded
  struct Case {
    std::string text, read;
  };
  // A text at its limit comes back whole, while one byte more leaves the field empty and reports
  // the full decoded length, not just the part past the limit.
  const std::vector<Case> cases = {
      {R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + at_limit + R"("}})",
       R"(RtcOffer { from: UserId(7), sdp: ")" + at_limit + R"(" })"},
      {R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + over + R"("}})",
       R"(RtcOffer { from: UserId(7), sdp: "" } overrun 17 of 16)"},
      // The sender after the text, and the content held before its tag.
      {R"({"t":"rtc_offer","d":{"sdp":")" + over + R"(","from":8}})",
       R"(RtcOffer { from: UserId(8), sdp: "" } overrun 17 of 16)"},
      {R"({"d":{"from":9,"sdp":")" + over + R"("},"t":"rtc_offer"})",
       R"(RtcOffer { from: UserId(9), sdp: "" } overrun 17 of 16)"},
      // The limit counts decoded bytes.
      {R"({"t":"rtc_answer","d":{"from":7,"sdp":")" + crlf3 + R"("}})",
       R"(RtcAnswer { from: UserId(7), sdp: "v=0\r\nv=0\r\nv=0\r\n" })"},
      {R"({"t":"rtc_answer","d":{"from":7,"sdp":")" + crlf4 + R"("}})",
       R"(RtcAnswer { from: UserId(7), sdp: "" } overrun 20 of 16)"},
      {R"({"d":{"from":7,"sdp":")" + crlf4 + R"("},"t":"rtc_answer"})",
       R"(RtcAnswer { from: UserId(7), sdp: "" } overrun 20 of 16)"},
      {R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + e8 + R"("}})",
       R"(RtcOffer { from: UserId(7), sdp: ")" + repeat("é", 8) + R"(" })"},
      {R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + e9 + R"("}})",
       R"(RtcOffer { from: UserId(7), sdp: "" } overrun 18 of 16)"},
      {R"({"t":"rtc_ice","d":{"from":7,"candidate":"12345678"}})",
       R"(RtcIce { from: UserId(7), candidate: "12345678" })"},
      {R"({"t":"rtc_ice","d":{"from":7,"candidate":"123456789"}})",
       R"(RtcIce { from: UserId(7), candidate: "" } overrun 9 of 8)"},
      {R"({"t":"stream_offer","d":{"from":7,"sdp":")" + over + R"("}})",
       R"(StreamOffer { from: UserId(7), sdp: "" } overrun 17 of 16)"},
      {R"({"t":"stream_ice","d":{"from":7,"streamer":3,"candidate":"123456789"}})",
       R"(StreamIce { from: UserId(7), streamer: UserId(3), candidate: "" } overrun 9 of 8)"},
      // Other strings have no such limit.
      {R"({"t":"error","d":{"code":"x","message":")" + over + R"("}})",
       R"(Error { code: "x", message: ")" + over + R"(" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(limited(c.text), c.read) << c.text;
}

// Going over a limit must not hide or change a fault found elsewhere in the same frame, whether it
// comes inside the long text, after it or in the structure around it.
TEST(SignalLimits, AFrameOverALimitGivesTheErrorItGivesWithout) {
  // Eight pieces decode to 40 bytes, past both limits.
  const std::string over = repeat(R"(v=0\r\n)", 8);
  // In the raw strings the bad escapes stay as backslash sequences for the JSON reader to reject,
  // while "\x01" is an ordinary literal and puts the real control byte into the text.
  for (const std::string& text : {
           R"({"t":"rtc_offer","d":{"sdp":")" + over + R"("}})",                             // no sender
           R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + over + R"(\q"}})",                  // a bad escape
           R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + over + R"(\ud800x"}})",             // half a pair
           R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + over + "\x01" + R"("}})",           // a control byte
           R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + over + R"(","sdp":"a"}})",          // a repeated key
           R"({"t":"rtc_offer","d":{"from":7,"sdp":")" + over + R"("}} x)",                  // trailing text
           R"({"d":{"from":7,"sdp":")" + over + R"(","from":8},"t":"rtc_offer"})",           // held, repeated
           R"({"t":"rtc_ice","d":{"from":7,"candidate":{"candidate":")" + over + R"("}}})",  // not a string
       }) {
    // Reading without limits gives the reference error. The assertion makes sure the text really
    // is faulty before error() is called on the result.
    auto plain = ServerMsg::from_json(text);
    ASSERT_FALSE(plain) << text;
    EXPECT_EQ(limited(text), plain.error().text()) << text;
  }
}

// The second message also carries a user id, under "by", yet it has no sender: an id somewhere in
// the message is not enough.
TEST(SignalLimits, OnlySignallingMessagesHaveASender) {
  auto offer = ServerMsg::from_json(R"({"t":"rtc_offer","d":{"from":7,"sdp":"x"}})");
  auto blamed = ServerMsg::from_json(R"({"t":"echo_blamed","d":{"by":7}})");
  // Both results are dereferenced below, so a failed read has to end the test here.
  ASSERT_TRUE(offer && blamed);
  EXPECT_EQ(offer->sender(), UserId{7});
  EXPECT_EQ(blamed->sender(), std::nullopt);
}

}  // namespace
}  // namespace zelko::protocol

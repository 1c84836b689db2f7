// Golden wire texts and debug forms of every client message.
#include "protocol/client_msg.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/debug_text.hpp"

namespace zelko::protocol {
namespace {

// One message with its exact wire text and its debug form, so that a change to either is noticed
// separately.
struct Golden {
  ClientMsg msg;
  std::string json;
  std::string debug;
};

// Compares each message with both of its texts and marks its variant index as seen. The loop at
// the end then fails for any alternative of the variant without a case, so a new message type
// needs a golden entry here.
TEST(ClientMsg, GoldenTextsAndDebugForms) {
  using M = ClientMsg;
  // The wire leaves out what equals the default: an empty attachment list and resume = false have
  // no key, though the debug form shows both. An activity without a name is different and is
  // written as null. Messages without fields have no "d" at all. An ICE candidate is JSON carried
  // as a string, so its quotes are escaped. INT64_MIN is included because its magnitude does not
  // fit a signed 64-bit integer, so a writer that negates first would overflow. StreamIce uses 7
  // and 8 so that swapped users would show.
  const std::vector<Golden> cases = {
      {M::MsgSend{ChannelId(3), "hi", {}}, R"({"t":"msg_send","d":{"channel_id":3,"content":"hi"}})",
       R"(MsgSend { channel_id: ChannelId(3), content: "hi", attachments: [] })"},
      {M::MsgSend{ChannelId(3), "hi", {AttachmentId{"a"}, AttachmentId{"b"}}},
       R"({"t":"msg_send","d":{"channel_id":3,"content":"hi","attachments":["a","b"]}})",
       R"(MsgSend { channel_id: ChannelId(3), content: "hi", attachments: [AttachmentId("a"), AttachmentId("b")] })"},
      {M::MsgEdit{MessageId(-1), "x"}, R"({"t":"msg_edit","d":{"id":-1,"content":"x"}})",
       R"(MsgEdit { id: MessageId(-1), content: "x" })"},
      {M::MsgDelete{MessageId(9)}, R"({"t":"msg_delete","d":{"id":9}})", "MsgDelete { id: MessageId(9) }"},
      {M::VoiceJoin{ChannelId(7), false}, R"({"t":"voice_join","d":{"channel_id":7}})",
       "VoiceJoin { channel_id: ChannelId(7), resume: false }"},
      {M::VoiceJoin{ChannelId(7), true}, R"({"t":"voice_join","d":{"channel_id":7,"resume":true}})",
       "VoiceJoin { channel_id: ChannelId(7), resume: true }"},
      {M::VoiceLeave{}, R"({"t":"voice_leave"})", "VoiceLeave"},
      {M::EchoHeard{}, R"({"t":"echo_heard"})", "EchoHeard"},
      {M::EchoBlame{UserId(7)}, R"({"t":"echo_blame","d":{"user":7}})", "EchoBlame { user: UserId(7) }"},
      {M::VoiceState{false, false}, R"({"t":"voice_state","d":{"muted":false,"deafened":false}})",
       "VoiceState { muted: false, deafened: false }"},
      {M::RtcOffer{UserId(2), "v=0\r\n"}, R"({"t":"rtc_offer","d":{"to":2,"sdp":"v=0\r\n"}})",
       R"(RtcOffer { to: UserId(2), sdp: "v=0\r\n" })"},
      {M::RtcAnswer{UserId(INT64_MIN), "a"},
       R"({"t":"rtc_answer","d":{"to":-9223372036854775808,"sdp":"a"}})",
       R"(RtcAnswer { to: UserId(-9223372036854775808), sdp: "a" })"},
      {M::RtcIce{UserId(4), R"({"candidate":"c"})"},
       R"({"t":"rtc_ice","d":{"to":4,"candidate":"{\"candidate\":\"c\"}"}})",
       R"(RtcIce { to: UserId(4), candidate: "{\"candidate\":\"c\"}" })"},
      {M::Activity{std::nullopt}, R"({"t":"activity","d":{"name":null}})", "Activity { name: None }"},
      {M::Activity{"game"}, R"({"t":"activity","d":{"name":"game"}})", R"(Activity { name: Some("game") })"},
      {M::StreamStart{"live"}, R"({"t":"stream_start","d":{"title":"live"}})",
       R"(StreamStart { title: "live" })"},
      {M::StreamStop{}, R"({"t":"stream_stop"})", "StreamStop"},
      {M::StreamWatch{UserId(5)}, R"({"t":"stream_watch","d":{"streamer":5}})",
       "StreamWatch { streamer: UserId(5) }"},
      {M::StreamLeave{UserId(5)}, R"({"t":"stream_leave","d":{"streamer":5}})",
       "StreamLeave { streamer: UserId(5) }"},
      {M::StreamOffer{UserId(1), "o"}, R"({"t":"stream_offer","d":{"to":1,"sdp":"o"}})",
       R"(StreamOffer { to: UserId(1), sdp: "o" })"},
      {M::StreamAnswer{UserId(1), "a"}, R"({"t":"stream_answer","d":{"to":1,"sdp":"a"}})",
       R"(StreamAnswer { to: UserId(1), sdp: "a" })"},
      {M::StreamIce{UserId(7), UserId(8), "x"},
       R"({"t":"stream_ice","d":{"to":7,"streamer":8,"candidate":"x"}})",
       R"(StreamIce { to: UserId(7), streamer: UserId(8), candidate: "x" })"},
  };
  // Sized from the variant itself, so it grows with new alternatives without an edit here.
  std::vector<bool> seen(std::variant_size_v<ClientMsg::Value>);
  for (const auto& c : cases) {
    // Names the failing case by its debug form, since the comparisons below run for all of them.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.msg.to_json(), c.json);
    EXPECT_EQ(debug_text(c.msg), c.debug);
    seen[c.msg.value.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i]) << "variant " << i << " has no golden text";
}

TEST(ClientMsg, EscapesOnlyQuoteBackslashAndControlCharacters) {
  ClientMsg msg = ClientMsg::MsgSend{ChannelId(1), "q\" b\\ n\n t\t \x01 \x1f \x7f / \xc3\xa9", {}};
  EXPECT_EQ(msg.to_json(),
            "{\"t\":\"msg_send\",\"d\":{\"channel_id\":1,\"content\":\"q\\\" b\\\\ n\\n t\\t \\u0001 \\u001f "
            "\x7f / "
            "\xc3\xa9\"}}");
  std::string text = "\b\f\r";
  // Pushed separately because a string built from a literal stops at its first NUL.
  text.push_back('\0');
  EXPECT_EQ(ClientMsg(ClientMsg::StreamStart{text}).to_json(),
            R"({"t":"stream_start","d":{"title":"\b\f\r\u0000"}})");
}

// write_json must not clear the buffer: the leading x stands for text a caller has already put
// there.
TEST(ClientMsg, WriteAppendsToTheGivenBuffer) {
  std::string buffer = "x";
  ClientMsg(ClientMsg::VoiceLeave{}).write_json(buffer);
  EXPECT_EQ(buffer, R"(x{"t":"voice_leave"})");
}

// Identifiers share a wire form but never mix in code.
static_assert(!std::is_convertible_v<UserId, ChannelId> && !std::is_convertible_v<ChannelId, MessageId> &&
              !std::is_convertible_v<MessageId, UserId> && !std::is_convertible_v<std::int64_t, UserId>);

TEST(DebugText, IdentifiersListsAndStrings) {
  const UserId ids[] = {UserId(5), UserId(9)};
  // Lists are passed as spans, so the array is wrapped explicitly; an empty span still prints its
  // brackets.
  EXPECT_EQ(debug_text(std::span<const UserId>(ids)), "[UserId(5), UserId(9)]");
  EXPECT_EQ(debug_text(std::span<const UserId>()), "[]");
  EXPECT_EQ(debug_text(ChannelId(3)), "ChannelId(3)");
  EXPECT_EQ(debug_text(MessageId(-1)), "MessageId(-1)");
  // This identifier holds text, so its debug form is quoted, unlike the numeric ones.
  EXPECT_EQ(debug_text(AttachmentId{"a1"}), R"(AttachmentId("a1"))");
  const ChannelId channels[] = {ChannelId(3)};
  EXPECT_EQ(debug_text(std::span<const ChannelId>(channels)), "[ChannelId(3)]");
  const AttachmentId files[] = {AttachmentId{"a"}, AttachmentId{"b"}};
  EXPECT_EQ(debug_text(std::span<const AttachmentId>(files)), R"([AttachmentId("a"), AttachmentId("b")])");
  EXPECT_EQ(debug_text(std::optional<UserId>(UserId(7))), "Some(UserId(7))");
  EXPECT_EQ(debug_text(std::optional<MessageId>()), "None");
  // display gives the bare number, without the type name that debug_text puts around it.
  EXPECT_EQ(display(UserId(-12)), "-12");
  std::string nul = "a";
  nul.push_back('\0');
  std::string s;
  append_debug_string(s, nul + "\"\\\t\r\n\x01\x7f\xc2\x85\xc3\xa9");
  EXPECT_EQ(s, R"("a\0\"\\\t\r\n\u{1}\u{7f}\u{85}é")");
  // Characters without a glyph (a right-to-left override could make a log
  // line read differently) are escaped; letters and symbols of any script stay.
  const std::vector<std::pair<std::string, std::string>> unprintable = {
      {"\u202e", R"("\u{202e}")"},      {"\u200b", R"("\u{200b}")"},
      {"\u2028", R"("\u{2028}")"},      {"\ufeff", R"("\u{feff}")"},
      {"\u00a0", R"("\u{a0}")"},        {"\u00ad", R"("\u{ad}")"},
      {"\ue000", R"("\u{e000}")"},      {"\uffff", R"("\u{ffff}")"},
      {"\U000e0041", R"("\u{e0041}")"}, {"\u00e9\u4e2d\U0001f3a4\u2013", "\"\u00e9\u4e2d\U0001f3a4\u2013\""},
  };
  // The last entry mixes Latin, Chinese, an emoji and a dash, all with glyphs, and must come back
  // unchanged inside its quotes.
  for (const auto& [text, expected] : unprintable) {
    std::string out;
    append_debug_string(out, text);
    EXPECT_EQ(out, expected) << expected;
  }
}

TEST(DebugText, SecretsAreRedacted) {
  // The mask has no quotes, so it cannot be confused with a password that happens to read
  // <redacted>.
  EXPECT_EQ(debug_text(LoginRequest{"ann", "hunter2"}),
            R"(LoginRequest { username: "ann", password: <redacted> })");
  EXPECT_EQ(debug_text(RegisterRequest{"inv", "ann", "hunter2"}),
            R"(RegisterRequest { invite_code: "inv", username: "ann", password: <redacted> })");
  EXPECT_EQ(debug_text(AuthResponse{"tok", User{UserId(1), "ann"}}),
            R"(AuthResponse { token: <redacted>, user: User { id: UserId(1), username: "ann" } })");
  // Both the name and the credential are optional, which is why the debug form wraps them in Some,
  // mask included.
  IceServer turn{{"turn:127.0.0.1:3478"}, "u", "pw"};
  EXPECT_EQ(
      debug_text(turn),
      R"(IceServer { urls: ["turn:127.0.0.1:3478"], username: Some("u"), credential: Some(<redacted>) })");
  // Just the ice-pwd value is hidden, up to the end of its line; the ice-ufrag line before it and
  // the mid line after it stay readable for logs.
  ClientMsg offer =
      ClientMsg::RtcOffer{UserId(2), "v=0\r\na=ice-ufrag:aB3d\r\na=ice-pwd:s3cretpassword\r\na=mid:0"};
  EXPECT_EQ(
      debug_text(offer),
      R"(RtcOffer { to: UserId(2), sdp: "v=0\r\na=ice-ufrag:aB3d\r\na=ice-pwd:<redacted>\r\na=mid:0" })");
  EXPECT_NE(offer.to_json().find("s3cretpassword"), std::string::npos);  // the wire keeps it
  // Here the password is the last line and has no line break after it, so the mask must also end
  // at the end of the text. Messages from the server are covered as well as those to it.
  ServerMsg answer{ServerMsg::RtcAnswer{UserId(3), "a=ice-pwd:x"}};
  EXPECT_EQ(debug_text(answer), R"(RtcAnswer { from: UserId(3), sdp: "a=ice-pwd:<redacted>" })");
  ServerMsg::Ready content;
  content.proto_version = 2;
  content.ice = {turn};
  ServerMsg ready{content};
  std::string text = debug_text(ready);
  // The credential is "pw", so this searches the whole text for it.
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  // Shows that the server list was printed at all; without this, leaving the list out would
  // satisfy the check above.
  EXPECT_NE(text.find("credential: Some(<redacted>)"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelko::protocol

// Server messages: the envelope's orders and forms, its error positions, and
// the content rules of every kind, read with the tag first and the content first.
#include "protocol/server_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/debug_text.hpp"
#include "test_support.hpp"

namespace zelko::protocol {
namespace {

// Keeps the line and column in an error's text. A message that was read successfully prints
// without a position, so success rows can go through here as well.
std::string frame(std::string_view text) { return testing::outcome(ServerMsg::from_json(text), true); }
// The same outcome without the position, for checks that compare one content in two places of the
// envelope, where the columns can't agree.
std::string frame_message(std::string_view text) { return testing::outcome(ServerMsg::from_json(text)); }

// With the tag known before the content starts, the content is read straight from the text as its
// final type. Both parts are pasted in unescaped, so `content` must already be the JSON a test
// wants, broken or not.
std::string tag_first(const std::string& tag, const std::string& content) {
  return R"({"t":")" + tag + R"(","d":)" + content + "}";
}
// Here the content arrives before its type is known, so it has to be held until the tag is read.
// That is what makes this helper exercise the held path.
std::string content_first(const std::string& tag, const std::string& content) {
  return R"({"d":)" + content + R"(,"t":")" + tag + R"("})";
}

// The one message that the envelope tests use as their success case: its content is a single
// integer, so differences in outcome come from the envelope or from what a row adds.
const std::string kBlamed7 = "ok EchoBlamed { by: UserId(7) }";

TEST(Envelope, OrdersAndFormsGiveTheSameMessage) {
  for (const char* text : {
           R"({"t":"echo_blamed","d":{"by":7}})",
           R"({"d":{"by":7},"t":"echo_blamed"})",
           R"(["echo_blamed",{"by":7}])",
           R"({"t":{"echo_blamed":null},"d":{"by":7}})",
           R"({"d":{"by":7},"t":{"echo_blamed":null}})",
           R"({"v":1,"t":"echo_blamed","x":[{}],"d":{"by":7},"y":null})",
           R"({"v":1,"d":{"by":7},"x":[{}],"t":"echo_blamed","y":null})",
           "\n {\"t\" : \"echo_blamed\" , \"d\" : { \"by\" : 7 } }\n",
           R"({"\u0074":"echo_bl\u0061med","d":{"by":7}})",
       }) {
    EXPECT_EQ(frame(text), kBlamed7) << text;
  }
}

TEST(Envelope, ErrorsAndPositions) {
  // Two kinds of fault in held content are placed differently. A number out of range is found
  // while the content is being stored, so it gets its own place, column 15. A wrong type shows up
  // once the tag is known: in `{"d":{"by":"7"},"t":"echo_blamed"}` the tag ends at column 33 and
  // the brace makes it 34. With a comma right behind the tag it stays 33. That last row also shows
  // that the content is converted as soon as the tag is read, since its type error wins over the
  // second `d` that follows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `t` at line 1 column 2"},
      {R"({"t":"ready"})", "missing field `d` at line 1 column 13"},
      {R"({"d":{}})", "missing field `t` at line 1 column 8"},
      {R"({"x":1})", "missing field `t` at line 1 column 7"},
      {R"({"t":"ready","t":"ready","d":{}})", "duplicate field `t` at line 1 column 16"},
      {R"({"t":"echo_blamed","d":{"by":7},"d":{"by":7}})", "duplicate field `d` at line 1 column 35"},
      {R"({"d":{"by":7},"d":{"by":7},"t":"echo_blamed"})", "duplicate field `d` at line 1 column 17"},
      {R"({"t":"nope","d":{}})",
       "unknown variant `nope`, expected one of `ready`, `msg_new`, `profile_updated`, `msg_edited`, "
       "`msg_deleted`, "
       "`presence`, `voice_roster`, `voice_state`, `rtc_offer`, `rtc_answer`, `rtc_ice`, `error`, "
       "`channel_created`, `channel_renamed`, `activity`, `stream_state`, `debug_audio_request`, "
       "`echo_blamed`, "
       "`stream_viewers`, `stream_watch`, `stream_leave`, `stream_offer`, `stream_answer`, `stream_ice` at "
       "line 1 "
       "column 11"},
      {R"({"t":5,"d":{}})", "expected value at line 1 column 6"},
      {R"({"t":null,"d":{}})", "expected value at line 1 column 6"},
      {R"({"t":{"echo_blamed":5},"d":{}})", "invalid type: integer `5`, expected unit at line 1 column 21"},
      {R"({"t":{},"d":{}})", "expected value at line 1 column 7"},
      {R"({"t":{"ready":null,"x":null},"d":{}})", "expected value at line 1 column 19"},
      {R"({"t":{1:null},"d":{}})", "key must be a string at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"(["ready"])", "invalid length 1, expected adjacently tagged enum ServerMsg at line 1 column 9"},
      {R"([])", "invalid length 0, expected adjacently tagged enum ServerMsg at line 1 column 2"},
      {R"([{"ready":null},{}])", "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["echo_blamed",{"by":7},1])", "trailing characters at line 1 column 25"},
      {R"(["echo_blamed",{"by":7},])", "trailing comma at line 1 column 25"},
      {R"("ready")",
       "invalid type: string \"ready\", expected adjacently tagged enum ServerMsg at line 1 column 7"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum ServerMsg at line 1 column 4"},
      {R"(x)", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"t":"echo_blamed","d":{"by":7}} x)", "trailing characters at line 1 column 34"},
      {R"({"t":"echo_blamed","d":{"by":7})", "EOF while parsing an object at line 1 column 31"},
      // Errors of held content are placed after the tag (and a closing brace right after it).
      {R"({"d":{"by":"7"},"t":"echo_blamed"})",
       "invalid type: string \"7\", expected i64 at line 1 column 34"},
      {R"({"d":{"by":"7"},"t":"echo_blamed" , "x":1})",
       "invalid type: string \"7\", expected i64 at line 1 column 34"},
      {R"({"d":{"by":"7"},"t":"echo_blamed","d":1})",
       "invalid type: string \"7\", expected i64 at line 1 column 33"},
      {R"({"t":"echo_blamed","d":{"x":1e400,"by":7}})", kBlamed7},
      {R"({"d":{"x":1e400,"by":7},"t":"echo_blamed"})", "number out of range at line 1 column 15"},
      {R"({"t":"echo_blamed","d":{"by":"7","x":1e400}})",
       "invalid type: string \"7\", expected i64 at line 1 column 32"},
      {"{\"t\":\"echo_blamed\",\"d\":{\"by\":7}}\n", kBlamed7},
  };
  for (const auto& [text, expected] : cases) {
    // The expected text picks the comparison: a row that names a position, or a success, is
    // matched against the full outcome, and an error written without a position against the
    // message alone.
    if (expected.find(" at line ") == std::string::npos && !expected.starts_with("ok")) {
      EXPECT_EQ(frame_message(text), expected) << text;
    } else {
      EXPECT_EQ(frame(text), expected) << text;
    }
  }
  // Tags are case-sensitive. A prefix is enough here, as the full list of names is already spelled
  // out in the table.
  EXPECT_TRUE(
      frame_message(R"({"t":"Ready","d":{}})").starts_with("unknown variant `Ready`, expected one of"));
  // An unknown tag fails before the held content is looked at.
  EXPECT_TRUE(frame_message(R"({"d":{"by":"x"},"t":"nope"})").starts_with("unknown variant `nope`"));
}

// Pins which values count towards the nesting limit. Held content counts, with the envelope as one
// level of its own; values skipped straight from the text don't.
TEST(Envelope, NestingCountsTheEnvelopeAndHeldContent) {
  // Balanced brackets, so that a failure comes from the depth or the type and not from the text
  // ending early: `arrays(2)` is `[[]]`.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The envelope takes one level, so 127 arrays make 128 and are refused.
  EXPECT_EQ(frame_message(content_first("echo_blamed", arrays(127))), "recursion limit exceeded");
  // One array fewer makes 127 levels and passes. The content is now held completely, and the error
  // comes from the next step, where the variant wants an object and finds a sequence.
  EXPECT_EQ(frame_message(content_first("echo_blamed", arrays(126))),
            "invalid type: sequence, expected struct variant ServerMsg::EchoBlamed");
  EXPECT_EQ(frame_message(tag_first("echo_blamed", "{\"by\":7,\"x\":" + arrays(126) + "}")), kBlamed7);
  // An unknown key's value at the envelope's level is skipped from the text, and 200 levels pass
  // although held content stops at 127.
  EXPECT_EQ(frame_message(R"({"x":)" + arrays(200) + R"(,"t":"echo_blamed","d":{"by":7}})"), kBlamed7);
  // The same skip inside the content, which works because the tag came first. The next check puts
  // this content ahead of the tag and runs into the limit.
  EXPECT_EQ(frame_message(tag_first("echo_blamed", "{\"x\":" + arrays(200) + ",\"by\":7}")), kBlamed7);
  // A held unknown key's value counts.
  EXPECT_EQ(frame_message(content_first("echo_blamed", "{\"x\":" + arrays(200) + ",\"by\":7}")),
            "recursion limit exceeded");
  // A million open brackets: a clean error on every path.
  std::string deep_lists(1'000'000, '[');
  // The expected type is known, so the first bracket already settles the error and the rest is not
  // looked at.
  EXPECT_EQ(frame_message(R"({"t":"ready","d":)" + deep_lists),
            "invalid type: sequence, expected struct variant ServerMsg::Ready");
  // The first bracket opens the list of channels, the second a channel written as an array, and
  // the third stands where its id should be, hence the complaint about `i64`.
  EXPECT_EQ(frame_message(R"({"t":"ready","d":{"channels":)" + deep_lists),
            "invalid type: sequence, expected i64");
  // With no tag yet the brackets must be held, so the limit stops them long before the text runs
  // out.
  EXPECT_EQ(frame_message(R"({"d":)" + deep_lists), "recursion limit exceeded");
  // The outermost bracket is taken as the array form of the envelope, and the second one stands
  // where the tag belongs.
  EXPECT_EQ(frame_message(deep_lists), "invalid type: sequence, expected variant identifier");
  // Skipping has no depth limit: it goes through the whole million brackets and fails when the
  // text ends. Code that called itself once per bracket would risk exhausting the stack here.
  EXPECT_EQ(frame_message(R"({"t":"ready","x":)" + deep_lists), "EOF while parsing a list");
}

// One valid content per kind: the same message with "t" first, "d" first and as an array.
TEST(ServerContents, EveryKindReadsTheSameInEveryOrder) {
  // The order of the rows matters. The loop below compares the row number with the index of the
  // variant alternative that was read, so row 0 must be the first alternative of
  // `ServerMsg::Value`, and a new kind goes at its own place. Some rows write a record as an array
  // on purpose, such as the user inside `presence`. The `rtc_ice` candidate is text that isn't
  // JSON, because it is carried as a string and not parsed.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"ready", R"({"proto_version":2,"me":{"id":1,"username":"ann"},"channels":[],"online":[]})"},
      {"msg_new", R"([1,2,3,"a","c",10])"},
      {"profile_updated", R"({"user":4,"status":"away"})"},
      {"msg_edited", R"({"id":1,"channel_id":2,"content":"x","edited_at":5})"},
      {"msg_deleted", R"({"id":1,"channel_id":2})"},
      {"presence", R"({"user":[2,"bob"],"online":true,"voice_channel":3})"},
      {"voice_roster", R"({"channel_id":3,"members":[1,2]})"},
      {"voice_state", R"({"user":2,"muted":true,"deafened":false})"},
      {"rtc_offer", R"({"from":2,"sdp":"v=0"})"},
      {"rtc_answer", R"({"from":2,"sdp":"v=0"})"},
      {"rtc_ice", R"({"from":2,"candidate":"not json at all"})"},
      {"error", R"({"code":"not_in_voice","message":"m"})"},
      {"channel_created", R"({"channel":[5,"v",{"voice":null},0]})"},
      {"channel_renamed", R"({"id":5,"name":"n"})"},
      {"activity", R"({"user":5})"},
      {"stream_state", R"({"user":1,"live":true})"},
      {"debug_audio_request", R"({"by":3})"},
      {"echo_blamed", R"({"by":3})"},
      {"stream_viewers", R"({"streamer":1,"viewers":[]})"},
      {"stream_watch", R"({"viewer":1})"},
      {"stream_leave", R"({"viewer":1})"},
      {"stream_offer", R"({"from":1,"sdp":"s"})"},
      {"stream_answer", R"({"from":1,"sdp":"s"})"},
      {"stream_ice", R"({"from":1,"streamer":2,"candidate":"c"})"},
  };
  // Fails when an alternative is added without a row. It is an ASSERT since the index comparisons
  // mean nothing once the sizes differ.
  ASSERT_EQ(kinds.size(), std::variant_size_v<ServerMsg::Value>);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Adds the tag to any failure in this round, which the two index and tag checks below don't
    // print themselves.
    SCOPED_TRACE(std::get<0>(kinds[i]));
    const auto& [tag, content] = kinds[i];
    auto first = ServerMsg::from_json(tag_first(tag, content));
    // Must stop the test: the lines below look inside `first`, which holds no message after a
    // failed read.
    ASSERT_TRUE(first) << tag << ": " << first.error().text();
    // Together with the tag check this ties three things to each other: the name on the wire, the
    // alternative it selects and the name given back by `tag()`.
    EXPECT_EQ(first->value.index(), i);
    EXPECT_EQ(first->tag(), tag);
    // Compares the messages themselves and not their debug text, so a field that is printed in a
    // shortened form still counts.
    EXPECT_EQ(ServerMsg::from_json(content_first(tag, content)), *first) << tag;
    EXPECT_EQ(ServerMsg::from_json("[\"" + tag + "\"," + content + "]"), *first) << tag;
  }
}

// Content rules; each row is read with the tag first and with the content
// first, which give the same outcome here (positions aside).
struct ContentCase {
  // The bare name: the helpers add the quotes.
  std::string tag;
  // Raw JSON of any type, so that a row can also offer null, a string or an array as the whole
  // content.
  std::string content;
  // Holds no position, because the same fault lands in different columns in the two orders.
  std::string expected;
};

// Demands one outcome from both orders. Content whose outcome depends on the order belongs in
// `WhereTheTwoWaysDiffer`, which has a column for each.
void check_contents(const std::vector<ContentCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(frame_message(tag_first(c.tag, c.content)), c.expected) << c.tag << " " << c.content;
    EXPECT_EQ(frame_message(content_first(c.tag, c.content)), c.expected)
        << "held: " << c.tag << " " << c.content;
  }
}

// A key with its value but no braces, ready to be joined with others. It must stay above
// `kReadyKeys`, which copies it: strings at this level are built in the order they are defined.
const std::string kMe = R"("me":{"id":1,"username":"ann"})";
// The four keys that `Ready` can't do without. Everything else in the message has a default, as
// the first row of the next test shows.
const std::string kReadyKeys = R"("proto_version":2,)" + kMe + R"(,"channels":[],"online":[])";
// Wraps the required keys and whatever a test adds. `extra` is either empty or starts with a
// comma, as in `ready(R"(,"users":null)")`.
std::string ready(const std::string& extra) { return "{" + kReadyKeys + extra + "}"; }

TEST(ServerContents, Ready) {
  // Absent lists come out empty and absent flags false, yet null is refused for both.
  // `activities`, `streams` and `profiles` differ: absent means `None`. The first fault met wins
  // over missing fields, so a `proto_version` of 4294967296, one above the 32-bit maximum, is
  // reported although `channels` is missing too. The rows with kind `Voice` go together: as a
  // second `channels` the key is refused before the bad kind is read, and as the first one the
  // kind is.
  check_contents({
      {"ready", ready(""),
       "ok Ready { proto_version: 2, me: User { id: UserId(1), username: \"ann\" }, channels: [], online: "
       "[], "
       "users: [], voice: [], ice: [], activities: None, streams: None, upload_types: [], message_edits: "
       "false, "
       "profiles: None, voice_resume: false, debug_audio: false }"},
      {"ready", ready(R"(,"users":null)"), "invalid type: null, expected a sequence"},
      {"ready", ready(R"(,"voice_resume":null)"), "invalid type: null, expected a boolean"},
      {"ready", ready(R"(,"message_edits":1)"), "invalid type: integer `1`, expected a boolean"},
      {"ready", R"({"channels":[],"online":[]})", "missing field `proto_version`"},
      {"ready", R"({"proto_version":1,"online":[]})", "missing field `me`"},
      {"ready", R"({"Proto_version":1,)" + kMe + R"(,"channels":[],"online":[]})",
       "missing field `proto_version`"},
      {"ready", R"({"proto_version":4294967296,)" + kMe + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"ready", R"({"proto_version":-1})", "invalid value: integer `-1`, expected u32"},
      {"ready", R"({"proto_version":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"ready", ready(R"(,"channels":[{"id":1,"name":"a","kind":"Voice","position":0}])"),
       "duplicate field `channels`"},
      {"ready",
       R"({"proto_version":2,)" + kMe +
           R"(,"online":[],"channels":[{"id":1,"name":"a","kind":"Voice","position":0}]})",
       "unknown variant `Voice`, expected `text` or `voice`"},
      {"ready", ready(R"(,"ice":[{"urls":"stun:x"}])"),
       "invalid type: string \"stun:x\", expected a sequence"},
  });
  // Reads a `Ready` with extra keys and hands back the typed struct for checks on single fields. A
  // failed read is recorded and a default-made `Ready` returned, so the remaining calls still run.
  // The text after EXPECT_TRUE is evaluated on failure alone, so `error()` isn't asked of a good
  // result.
  auto read = [](const std::string& extra) {
    auto msg = ServerMsg::from_json(tag_first("ready", ready(extra)));
    EXPECT_TRUE(msg) << extra << ": " << msg.error().text();
    return msg ? std::get<ServerMsg::Ready>(msg->value) : ServerMsg::Ready{};
  };
  // Null and an empty list are told apart: null gives no list at all, while the next check expects
  // a list that is present and empty.
  EXPECT_EQ(read(R"(,"streams":null)").streams, std::nullopt);
  EXPECT_EQ(read(R"(,"streams":[])").streams, std::vector<LiveStream>{});
  EXPECT_EQ(read(R"(,"activities":[[2,"chess"]])").activities,
            (std::vector<UserActivity>{{UserId(2), "chess"}}));
  // The flag stands behind a nested unknown value, so it is read correctly just when the skip ends
  // at the right bracket.
  EXPECT_EQ(read(R"(,"x":{"y":[1,{"z":[]}]},"voice_resume":true)").voice_resume, true);
  // The escape decodes to `users`; compared undecoded, the key would be skipped as unknown and the
  // list would stay empty.
  EXPECT_EQ(read(R"(,"us\u0065rs":[[2,"bob"]])").users, (std::vector<User>{{UserId(2), "bob"}}));
  // Fills in most of the optional keys at once. The two literals are joined into one, so the comma
  // at the end of the first separates `ice` from `streams`.
  auto full = read(
      R"(,"users":[[2,"b"]],"voice":[{"channel_id":3,"members":[2]}],"ice":[{"urls":["turn:h"],"username":"u","credential":"c"}],)"
      R"("streams":[[2,3,"t"]],"upload_types":["image/png"],"message_edits":true,"profiles":[[2]],"debug_audio":true)");
  // Compared directly because the debug form hides credentials, so no row of expected text could
  // catch a wrong value.
  EXPECT_EQ(full.ice.at(0).credential, "c");
  EXPECT_EQ(full.profiles->at(0).user, UserId(2));
  EXPECT_EQ(full.upload_types, std::vector<std::string>{"image/png"});
  EXPECT_TRUE(full.debug_audio && full.message_edits);
  // The largest value that `proto_version` can take; the table above refuses the number after it.
  auto max = ServerMsg::from_json(
      tag_first("ready", R"({"proto_version":4294967295,)" + kMe + R"(,"channels":[],"online":[]})"));
  ASSERT_TRUE(max);
  EXPECT_EQ(std::get<ServerMsg::Ready>(max->value).proto_version, 4294967295u);
}

TEST(ServerContents, PresenceVoiceAndSignalling) {
  // Expected both when `voice_channel` is left out and when it is null.
  const std::string absent =
      "ok Presence { user: User { id: UserId(2), username: \"b\" }, online: true, voice_channel: None }";
  // Kinds with named fields take an object and nothing else: `[1,"s"]` is refused for `rtc_offer`,
  // though a record nested inside a content may be an array. The error then names the C++ type,
  // such as `ServerMsg::RtcOffer`, and not the tag. A `candidate` must be a string, so an object
  // in its place is a type error. A second `from` is refused by its key, before its unusable value
  // is looked at.
  check_contents({
      {"presence", R"({"user":{"id":2,"username":"b"},"online":true})", absent},
      {"presence", R"({"user":{"id":2,"username":"b"},"online":true,"voice_channel":null})", absent},
      {"presence", R"({"user":{"id":2,"username":"b"}})", "missing field `online`"},
      {"voice_roster", R"({"channel_id":3,"members":[1]})",
       "ok VoiceRoster { channel_id: ChannelId(3), members: [UserId(1)], states: [], suspended: [] }"},
      {"voice_roster", R"({"channel_id":3,"members":[1],"suspended":null})",
       "invalid type: null, expected a sequence"},
      {"rtc_offer", R"({"from":1,"from":"x","sdp":"s"})", "duplicate field `from`"},
      {"rtc_offer", R"({"From":1,"sdp":"s"})", "missing field `from`"},
      {"rtc_offer", R"([1,"s"])", "invalid type: sequence, expected struct variant ServerMsg::RtcOffer"},
      {"rtc_ice", R"({"from":1,"candidate":{"candidate":"c"}})", "invalid type: map, expected a string"},
      {"rtc_ice", R"({"from":1,"candidate":null})", "invalid type: null, expected a string"},
      {"error", R"({"code":"x"})", "missing field `message`"},
      {"error", "null", "invalid type: null, expected struct variant ServerMsg::Error"},
      {"echo_blamed", R"({"by":"7"})", "invalid type: string \"7\", expected i64"},
      {"echo_blamed", R"({"by":7.0})", "invalid type: floating point `7.0`, expected i64"},
      {"echo_blamed", R"({"by":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {"echo_blamed", R"({"by":7,"by":8})", "duplicate field `by`"},
      {"echo_blamed", "[7]", "invalid type: sequence, expected struct variant ServerMsg::EchoBlamed"},
      {"voice_state", R"("x")", "invalid type: string \"x\", expected struct variant ServerMsg::VoiceState"},
      {"voice_state", R"({"user":1,"muted":true})", "missing field `deafened`"},
      {"debug_audio_request", R"({"by":9223372036854775807})",
       "ok DebugAudioRequest { by: UserId(9223372036854775807) }"},
  });
}

TEST(ServerContents, ChatChannelsActivitiesAndStreams) {
  // For `msg_new` and `profile_updated` the content is the record itself, so errors name `struct
  // Message` or `struct Profile`, and an array of too few elements is a length error instead of a
  // type error. Missing fields are named in the order of the struct, so `stream_ice` with just a
  // candidate reports `from`. A null `title` counts as seen, which makes the second one a
  // duplicate. A fault inside a nested channel surfaces as its own message, without the outer key.
  check_contents({
      {"msg_deleted", R"({"id":9})", "missing field `channel_id`"},
      {"msg_deleted", R"({})", "missing field `id`"},
      {"msg_deleted", R"([9,3])", "invalid type: sequence, expected struct variant ServerMsg::MsgDeleted"},
      {"msg_deleted", R"({"id":9223372036854775808,"channel_id":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"msg_deleted", R"({"id":-9223372036854775808,"channel_id":1})",
       "ok MsgDeleted { id: MessageId(-9223372036854775808), channel_id: ChannelId(1) }"},
      {"msg_deleted", R"({"id":5.0,"channel_id":1})", "invalid type: floating point `5.0`, expected i64"},
      {"msg_edited", R"({"id":1,"channel_id":2,"content":"x","edited_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"activity", R"({"user":5})", "ok Activity { user: UserId(5), name: None }"},
      {"activity", R"({"user":5,"name":null})", "ok Activity { user: UserId(5), name: None }"},
      {"stream_state", R"({"user":1,"live":false})",
       "ok StreamState { user: UserId(1), channel_id: None, live: false, title: None }"},
      {"stream_state", R"({"user":1})", "missing field `live`"},
      {"stream_state", R"({"live":true})", "missing field `user`"},
      {"stream_state", R"({})", "missing field `user`"},
      {"stream_state", R"({"user":1,"live":true,"title":null,"title":"t"})", "duplicate field `title`"},
      {"stream_viewers", R"({"streamer":1})", "missing field `viewers`"},
      {"stream_viewers", R"({"streamer":1,"viewers":null})", "invalid type: null, expected a sequence"},
      {"stream_viewers", R"({"streamer":1,"viewers":[2,3]})",
       "ok StreamViewers { streamer: UserId(1), viewers: [UserId(2), UserId(3)] }"},
      {"stream_ice", R"({"candidate":"c"})", "missing field `from`"},
      {"stream_ice", R"({"from":1,"candidate":"c"})", "missing field `streamer`"},
      {"stream_ice", R"({"from":1,"streamer":2})", "missing field `candidate`"},
      {"channel_created", R"({"channel":{"id":1,"name":"a","kind":"text"}})", "missing field `position`"},
      {"msg_new", "null", "invalid type: null, expected struct Message"},
      {"msg_new", R"([1,2,3,"a","c"])", "invalid length 5, expected struct Message with 8 elements"},
      {"profile_updated", R"("x")", "invalid type: string \"x\", expected struct Profile"},
      {"profile_updated", R"({"user":1,"status":null})", "invalid type: null, expected a string"},
  });
}

TEST(ServerContents, WhereTheTwoWaysDiffer) {
  // Unlike the tables above, both outcomes are always written out, as no row here has them equal.
  struct Case {
    std::string tag, content, text, held;
  };
  const std::vector<Case> cases = {
      {"msg_new", R"([1,2,3,"a","c",10,null,[],9])", "trailing characters",
       "invalid length 9, expected 8 elements in sequence"},
      {"channel_created", R"({"channel":[1,"a",{"voice":{}},0]})", "invalid type: map, expected unit",
       "ok ChannelCreated { channel: Channel { id: ChannelId(1), name: \"a\", kind: Voice, position: 0 } }"},
      {"channel_created", R"({"channel":[1,"a",1,0]})", "expected value",
       "invalid type: integer `1`, expected string or map"},
      {"echo_blamed", R"({"x":"\ud800","by":7})", kBlamed7, "unexpected end of hex escape"},
      {"echo_blamed", R"({"by":"x","y":01})", "invalid type: string \"x\", expected i64", "invalid number"},
  };
  for (const auto& c : cases) {
    // The content is the same in both calls; just its place before or after the tag changes the
    // outcome.
    EXPECT_EQ(frame_message(tag_first(c.tag, c.content)), c.text) << c.content;
    EXPECT_EQ(frame_message(content_first(c.tag, c.content)), c.held) << c.content;
  }
}

}  // namespace
}  // namespace zelko::protocol

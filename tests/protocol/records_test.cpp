// Records read both ways: straight from the text and from held content. Each
// row gives the text outcome and, where the two ways differ, the held one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace zelko::protocol {
namespace {

using testing::via_held;
using testing::via_text;

// A row of the tables fed to `check`. `json` is the input for both ways of reading, and the other
// two members are compared as whole strings, so a change in wording or punctuation breaks a row.
struct Case {
  std::string json;
  std::string text;  // "ok <debug form>" or the error message
  std::string held;  // empty: the same as `text`
};

// Reads each row as `T` twice, once per path, and compares the printed outcome. These are EXPECT
// checks, so one bad row doesn't hide the rows after it, and the path name and the input in the
// failure text tell which row and which way broke.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(via_text<T>(c.json), c.text) << "text path: " << c.json;
    // An empty `held` falls back to `text`, so a row states a second outcome just where the two
    // paths disagree.
    EXPECT_EQ(via_held<T>(c.json), c.held.empty() ? c.text : c.held) << "held path: " << c.json;
  }
}

// Shared by the rows that must all read as the same user, whatever the key order, escapes, unknown
// keys or array form.
const std::string kAnn = "ok User { id: UserId(5), username: \"ann\" }";

// Pins how a plain record reads. The duplicate check runs on the key, before its value: the second
// `id` holding a string still reports the duplicate and not a type error. When both fields are
// absent, `id` is named first. As an array the fields go by position, and `[5,"ann",1]` splits the
// paths: the text reader stops after two elements and trips over the rest, while the held one
// knows all 3 and reports that length.
TEST(Records, User) {
  check<User>({
      {R"({"id":5,"username":"ann","extra":[1,{"x":2}]})", kAnn, ""},
      {R"({"username":"ann","id":5})", kAnn, ""},
      {R"({"us\u0065rname":"ann","id":5})", kAnn, ""},
      {R"({"username":"ann"})", "missing field `id`", ""},
      {R"({"id":5})", "missing field `username`", ""},
      {R"({})", "missing field `id`", ""},
      {R"({"id":5,"id":6,"username":"ann"})", "duplicate field `id`", ""},
      {R"({"id":5,"id":"not even an id","username":"ann"})", "duplicate field `id`", ""},
      {R"({"ID":5,"username":"ann"})", "missing field `id`", ""},
      {R"({"x":1,"x":2,"id":5,"username":"ann"})", kAnn, ""},
      {R"([5,"ann"])", kAnn, ""},
      {R"([5])", "invalid length 1, expected struct User with 2 elements", ""},
      {R"([])", "invalid length 0, expected struct User with 2 elements", ""},
      {R"([5,"ann",1])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {R"([5,"ann",])", "trailing comma", ""},
      {R"(5)", "invalid type: integer `5`, expected struct User", ""},
      {R"(null)", "invalid type: null, expected struct User", ""},
      {R"("ann")", "invalid type: string \"ann\", expected struct User", ""},
      // Unknown keys' values: only syntax from the text, everything when held.
      {R"({"id":5,"username":"ann","x":1e400})", kAnn, "number out of range"},
      {R"({"id":5,"username":"ann","x":"\udc00"})", kAnn, "lone leading surrogate in hex escape"},
      {R"({"id":5,"username":"ann","x":1e})", "invalid number", ""},
      // Order of faults: first in the text, or syntax before rules when held.
      {R"({"id":"5","x":1e400,"username":"ann"})", "invalid type: string \"5\", expected i64",
       "number out of range"},
  });
}

// Walks the edges of a signed 64-bit identifier. 9223372036854775808 is one too large but still
// fits an unsigned 64-bit integer, so it is an integer with an invalid value. 18446744073709551616
// fits neither and turns into a floating point number, which changes the error to an invalid type.
// The same happens one below the minimum, and `-0`, `1.0` and `1e3` count as floating point
// although they have no fraction.
TEST(Records, IdentifierNumberRules) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"9223372036854775807", "ok User { id: UserId(9223372036854775807), username: \"a\" }"},
      {"-9223372036854775808", "ok User { id: UserId(-9223372036854775808), username: \"a\" }"},
      {"0", "ok User { id: UserId(0), username: \"a\" }"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"1.5", "invalid type: floating point `1.5`, expected i64"},
      {"1.0", "invalid type: floating point `1.0`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"-0", "invalid type: floating point `-0.0`, expected i64"},
      {"\"7\"", "invalid type: string \"7\", expected i64"},
      {"null", "invalid type: null, expected i64"},
      {"true", "invalid type: boolean `true`, expected i64"},
      {"[]", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected i64"},
      {"01", "invalid number"},
      {"-", "invalid number"},
  };
  for (const auto& [id, expected] : ids) {
    // The id is pasted in as raw JSON, so a row that wants a string brings its own quotes, as
    // `"7"` does. It stands ahead of `username`, so its fault is the first one met.
    std::string json = "{\"id\":" + id + ",\"username\":\"a\"}";
    EXPECT_EQ(via_text<User>(json), expected) << json;
    // The malformed numbers `01` and `-` are checked from the text alone. The choice hangs on the
    // expected message, so a new row that expects "invalid number" skips the held path too.
    if (!expected.starts_with("invalid number")) {
      EXPECT_EQ(via_held<User>(json), expected) << json;
    }
  }
}

TEST(Records, Channel) {
  // Builds a channel around a raw JSON `kind`; a plain name must bring its quotes. `position`
  // comes after it, so a successful row also shows that reading resumes correctly behind the
  // variant, whether it was a string or a map.
  auto with_kind = [](const std::string& kind) {
    return R"({"id":1,"name":"a","kind":)" + kind + R"(,"position":-3})";
  };
  // The variant prints as `Voice` but is spelled `voice` on the wire; the row with a capital V is
  // refused as unknown.
  const std::string voice = "ok Channel { id: ChannelId(1), name: \"a\", kind: Voice, position: -3 }";
  // Used for held maps with no key and with two keys, since a held map's entries can be counted
  // before a variant is picked.
  const std::string map_unit = "invalid value: map, expected map with a single key";
  // A unit variant may be a string or a map of one name to null. From the text, anything else
  // fails with "expected value" at the first wrong character, so two keys fail at the comma after
  // the first entry. Held content is already typed and names what it found. The paths differ most
  // on `{"voice":{}}`: the text reader insists on null, while the held one takes an empty map for
  // a unit and succeeds.
  check<Channel>({
      {with_kind(R"("voice")"), voice, ""},
      {with_kind(R"({"voice":null})"), voice, ""},
      {with_kind(R"("text")"), "ok Channel { id: ChannelId(1), name: \"a\", kind: Text, position: -3 }", ""},
      {with_kind(R"("Voice")"), "unknown variant `Voice`, expected `text` or `voice`", ""},
      {with_kind(R"({"nope":null})"), "unknown variant `nope`, expected `text` or `voice`", ""},
      {with_kind("1"), "expected value", "invalid type: integer `1`, expected string or map"},
      {with_kind("null"), "expected value", "invalid type: null, expected string or map"},
      {with_kind("[]"), "expected value", "invalid type: sequence, expected string or map"},
      {with_kind(R"({"voice":{}})"), "invalid type: map, expected unit", voice},
      {with_kind(R"({"voice":1})"), "invalid type: integer `1`, expected unit", ""},
      {with_kind(R"({})"), "expected value", map_unit},
      {with_kind(R"({"text":null,"voice":null})"), "expected value", map_unit},
      {R"([1,"a","voice",-3])", voice, ""},
      {R"({"id":1,"name":"a","kind":"text","position":2.0})",
       "invalid type: floating point `2.0`, expected i64", ""},
      {R"({"id":1,"name":"a","position":2})", "missing field `kind`", ""},
  });
  // An unquoted key isn't valid JSON, and this row stays out of the table above because it is
  // checked from the text alone.
  EXPECT_EQ(via_text<Channel>(with_kind("{1:null}")), "key must be a string");
}

TEST(Records, IceServerVoiceRoomStatesAndActivities) {
  // An optional string may be absent or null, and both print `None`; the required list `urls`
  // refuses null. In `[["stun:a"]]` the outer array is the record and the inner one is `urls`,
  // with the two optional fields left off the end. A credential prints as `<redacted>`, so these
  // rows show that one is present but not its value.
  check<IceServer>({
      {R"({"urls":[]})", "ok IceServer { urls: [], username: None, credential: None }", ""},
      {R"({"urls":["turn:a"],"username":null,"credential":"s3cret"})",
       "ok IceServer { urls: [\"turn:a\"], username: None, credential: Some(<redacted>) }", ""},
      {R"({"urls":[],"username":7})", "invalid type: integer `7`, expected a string", ""},
      {R"([["stun:a"]])", "ok IceServer { urls: [\"stun:a\"], username: None, credential: None }", ""},
      {R"({"urls":null})", "invalid type: null, expected a sequence", ""},
      {R"({"urls":[1]})", "invalid type: integer `1`, expected a string", ""},
      {R"({"urls":[],})", "trailing comma", ""},
      {R"({"username":"u"})", "missing field `urls`", ""},
  });
  // An absent `states` becomes an empty list, but an explicit null is a type error: a default
  // covers a missing key, not a null. Repeated members are kept as sent, and one list may mix
  // states written as arrays and as objects.
  check<VoiceRoom>({
      {R"({"channel_id":3,"members":[]})",
       "ok VoiceRoom { channel_id: ChannelId(3), members: [], states: [] }", ""},
      {R"({"channel_id":3,"members":[],"states":null})", "invalid type: null, expected a sequence", ""},
      {R"({"channel_id":3,"members":[1,1],"states":[[9,false,true],{"user":2,"muted":true,"deafened":false,"unreachable":true}]})",
       "ok VoiceRoom { channel_id: ChannelId(3), members: [UserId(1), UserId(1)], states: [VoiceMemberState "
       "{ "
       "user: UserId(9), muted: false, deafened: true, unreachable: false }, VoiceMemberState { user: "
       "UserId(2), "
       "muted: true, deafened: false, unreachable: true }] }",
       ""},
      {R"([3,[1]])", "ok VoiceRoom { channel_id: ChannelId(3), members: [UserId(1)], states: [] }", ""},
  });
  // Expected by both the object and the three-element array, which leave out `unreachable` and get
  // false.
  const std::string state =
      "ok VoiceMemberState { user: UserId(1), muted: false, deafened: true, unreachable: false }";
  // The array may drop its last element because that field has a default. With two elements
  // `deafened` is missing, and the message still counts all 4 fields, defaulted one included.
  // Numbers don't stand in for booleans: 0 is refused.
  check<VoiceMemberState>({
      {R"({"user":1,"muted":false,"deafened":true})", state, ""},
      {R"([1,false,true])", state, ""},
      {R"({"user":1,"muted":false,"deafened":true,"unreachable":null})",
       "invalid type: null, expected a boolean", ""},
      {R"({"user":1,"muted":0,"deafened":true})", "invalid type: integer `0`, expected a boolean", ""},
      {R"([1,false])", "invalid length 2, expected struct VoiceMemberState with 4 elements", ""},
      {R"([1,false,true,false,true])", "trailing characters",
       "invalid length 5, expected 4 elements in sequence"},
  });
  // Neither field has a default, so an array of one element is too short.
  check<UserActivity>({
      {R"({"user":1,"name":"chess"})", "ok UserActivity { user: UserId(1), name: \"chess\" }", ""},
      {R"([1])", "invalid length 1, expected struct UserActivity with 2 elements", ""},
  });
}

// The six required keys, without braces, so that a row can append more. Whatever is appended must
// start with a comma.
const std::string kMessageKeys =
    R"("id":1,"channel_id":2,"author_id":3,"author":"a","content":"c","created_at":10)";
// The two fields missing from the keys above show their defaults here: no edit time and an empty
// attachment list.
const std::string kMessage =
    "ok Message { id: MessageId(1), channel_id: ChannelId(2), author_id: UserId(3), author: \"a\", content: "
    "\"c\", created_at: 10, edited_at: None, attachments: [] }";

TEST(Records, MessageAndAttachment) {
  // Arrays of 6 or 7 elements pass since the last two fields have defaults; 5 is too few, and 9
  // splits the paths as it does for `User`. A repeated `content` is refused even when both values
  // agree. When several fields are missing, the first in the record's order is named: `id` before
  // `channel_id`, `author` before `content`. The last row nests a record written as an array
  // inside another one, with its own final field left out.
  check<Message>({
      {"{" + kMessageKeys + "}", kMessage, ""},
      {"{" + kMessageKeys + R"(,"edited_at":null,"attachments":[])" + "}", kMessage, ""},
      {"{" + kMessageKeys + R"(,"attachments":null)" + "}", "invalid type: null, expected a sequence", ""},
      {"{" + kMessageKeys + R"(,"content":"c")" + "}", "duplicate field `content`", ""},
      {"{" + kMessageKeys + R"(,"x":{"y":[{}]})" + "}", kMessage, ""},
      {R"({"author_id":3,"author":"a","content":"c","created_at":1})", "missing field `id`", ""},
      {R"({"id":1,"channel_id":2,"author_id":3,"created_at":1})", "missing field `author`", ""},
      {R"([1,2,3,"a","c"])", "invalid length 5, expected struct Message with 8 elements", ""},
      {R"([1,2,3,"a","c",10])", kMessage, ""},
      {R"([1,2,3,"a","c",10,null])", kMessage, ""},
      {R"([1,2,3,"a","c",10,null,[],0])", "trailing characters",
       "invalid length 9, expected 8 elements in sequence"},
      {R"([1,2,3,"a","c",10,5,[["f","n","m",1,2,3]]])",
       "ok Message { id: MessageId(1), channel_id: ChannelId(2), author_id: UserId(3), author: \"a\", "
       "content: "
       "\"c\", created_at: 10, edited_at: Some(5), attachments: [Attachment { id: AttachmentId(\"f\"), name: "
       "\"n\", mime: \"m\", size: 1, width: 2, height: 3, duration_ms: None }] }",
       ""},
  });
  // `size` and `width` are raw JSON numbers, while `rest` is either empty or further keys starting
  // with a comma.
  auto attachment = [](const std::string& size, const std::string& width, const std::string& rest) {
    return R"({"id":"","name":"n","mime":"m","size":)" + size + R"(,"width":)" + width + R"(,"height":1)" +
           rest + "}";
  };
  // The limits follow each field's width: 18446744073709551615 is the largest size and 4294967295
  // the largest width, and one more fails. For the width, 4294967296 is still an integer, hence an
  // invalid value; for the size, the next number no longer fits 64 bits and is reported as
  // floating point. An empty id is accepted, a numeric one is not.
  check<Attachment>({
      {attachment("18446744073709551615", "4294967295", ""),
       "ok Attachment { id: AttachmentId(\"\"), name: \"n\", mime: \"m\", size: 18446744073709551615, width: "
       "4294967295, height: 1, duration_ms: None }",
       ""},
      {attachment("-1", "1", ""), "invalid value: integer `-1`, expected u64", ""},
      {attachment("1", "4294967296", ""), "invalid value: integer `4294967296`, expected u32", ""},
      {attachment("1", "1", R"(,"duration_ms":2.0)"), "invalid type: floating point `2.0`, expected u32", ""},
      {attachment("1", "1", R"(,"duration_ms":null)"),
       "ok Attachment { id: AttachmentId(\"\"), name: \"n\", mime: \"m\", size: 1, width: 1, height: 1, "
       "duration_ms: None }",
       ""},
      {attachment("18446744073709551616", "1", ""),
       "invalid type: floating point `1.8446744073709552e19`, expected u64", ""},
      {R"({"id":"a","name":"n","mime":"m","size":1,"height":1})", "missing field `width`", ""},
      {R"({"id":1,"name":"n","mime":"m","size":1,"width":1,"height":1})",
       "invalid type: integer `1`, expected a string", ""},
      {R"(["a","n","m",1,1])", "invalid length 5, expected struct Attachment with 7 elements", ""},
  });
}

TEST(Records, ProfileAndLiveStream) {
  // Reached three ways: by leaving the optional fields out, by a null avatar, and by an array of
  // just the user.
  const std::string bare = "ok Profile { user: UserId(1), avatar: None, status: \"\", accent: None }";
  // `avatar` may be null, but `status` may not: it is a plain string whose default is empty, so
  // null is the wrong type for it.
  check<Profile>({
      {R"({"user":1})", bare, ""},
      {R"({"user":1,"avatar":null})", bare, ""},
      {R"([1])", bare, ""},
      {R"({"user":1,"status":null})", "invalid type: null, expected a string", ""},
      {R"([1,"a","here","red"])",
       "ok Profile { user: UserId(1), avatar: Some(\"a\"), status: \"here\", accent: Some(\"red\") }", ""},
      {R"([])", "invalid length 0, expected struct Profile with 4 elements", ""},
  });
  // A bad element inside `viewers` is reported as it stands, with no mention of the list it sits
  // in.
  check<LiveStream>({
      {R"({"user":1,"channel_id":2,"title":"t"})",
       "ok LiveStream { user: UserId(1), channel_id: ChannelId(2), title: \"t\", viewers: [] }", ""},
      {R"({"user":1,"channel_id":2,"title":"t","viewers":[4,"x"]})",
       "invalid type: string \"x\", expected i64", ""},
      {R"([1,2,"t",[],5])", "trailing characters", "invalid length 5, expected 4 elements in sequence"},
      {R"([1,2])", "invalid length 2, expected struct LiveStream with 4 elements", ""},
  });
}

TEST(Records, ErrorPositionsFromText) {
  // Columns count from 1 and mark the last character read. In `{"id":5,"id":6}` the second key's
  // closing quote is column 12, so the duplicate is placed there, before its value. Missing fields
  // and short arrays are placed at the closing bracket, and a value of the wrong type at its own
  // last character: `null` in columns 7 to 10 gives 10.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":5,"id":6})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":5})", "missing field `username` at line 1 column 8"},
      {R"([5])", "invalid length 1, expected struct User with 2 elements at line 1 column 3"},
      {R"({"id":null,"username":"a"})", "invalid type: null, expected i64 at line 1 column 10"},
      {R"({"id":1.5,"username":"a"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
      {R"({"id":5,"username":"a"} x)", "trailing characters at line 1 column 25"},
      {"{\n  \"id\": 5,\n  \"username\": 7\n}",
       "invalid type: integer `7`, expected a string at line 3 column 15"},
  };
  // The second argument asks for the position to be part of the outcome; the tables above compare
  // messages without it.
  for (const auto& [json, expected] : cases) EXPECT_EQ(via_text<User>(json, true), expected) << json;
}

}  // namespace
}  // namespace zelko::protocol

// Sign-in bodies: golden request texts and the reading of replies.
#include "protocol/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/debug_text.hpp"
#include "test_support.hpp"

namespace zelko::protocol {
namespace {

TEST(SignIn, RequestBodies) {
  // Empty fields are written out, not left away.
  EXPECT_EQ(LoginRequest::to_json({"", ""}), R"({"username":"","password":""})");
  // The password holds a real line feed, while the raw literal expects the two characters \n.
  EXPECT_EQ(LoginRequest::to_json({"ann", "a\"b\\c\nd"}), R"({"username":"ann","password":"a\"b\\c\nd"})");
  EXPECT_EQ(LoginRequest::to_json({"J\xc3\xb6rg", "\x01\x1f"}),
            "{\"username\":\"J\xc3\xb6rg\",\"password\":\"\\u0001\\u001f\"}");
  EXPECT_EQ(RegisterRequest::to_json({"inv", "ann", "pw"}),
            R"({"invite_code":"inv","username":"ann","password":"pw"})");
}

// The reply may be an object with its keys in any order or an array in field order, and the nested
// user may take either form as well. Unknown keys are skipped, repeated known ones refused.
TEST(SignIn, AuthResponseReading) {
  const std::string ok =
      R"(ok AuthResponse { token: <redacted>, user: User { id: UserId(1), username: "ann" } })";
  // Columns count from 1 and name the last byte read. A missing field shows up at the closing
  // brace of its own object: column 28 is where the inner user ends, not the whole reply. A
  // repeated key is reported at its closing quote, column 20. An array that is too long fails at
  // its first extra element, the 3 at column 14.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"token":"t","user":{"id":1,"username":"ann"}})", ok},
      {R"({"user":{"id":1,"username":"ann"},"token":"t"})", ok},
      {R"({"token":"t","extra":{"a":[1]},"user":{"id":1,"username":"ann"}})", ok},
      {R"(["t",{"id":1,"username":"ann"}])", ok},
      {"{\"token\":\"t\",\"user\":[1,\"ann\"]}\n  ", ok},
      {R"({})", "missing field `token` at line 1 column 2"},
      {R"({"user":{"id":1,"username":"ann"}})", "missing field `token` at line 1 column 34"},
      {R"({"token":"t","token":"t"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"token":"t","user":{"id":1}})", "missing field `username` at line 1 column 28"},
      {R"(["t"])", "invalid length 1, expected struct AuthResponse with 2 elements at line 1 column 5"},
      {R"(["t",[1,"a"],3])", "trailing characters at line 1 column 14"},
      {R"({"token":"t","user":[1,"a"]} {})", "trailing characters at line 1 column 30"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct AuthResponse at line 1 column 1"},
      {"\"tok\xff\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(testing::outcome(AuthResponse::from_json(body), true), expected) << body;
  }
  // The debug text hides the token, so the table above cannot tell a wrong one; its decoding is
  // compared here directly.
  EXPECT_EQ(AuthResponse::from_json(R"({"token":"a\u00e9","user":[1,"x"]})")->token, "a\xc3\xa9");
}

// The same two shapes and position rules hold for error bodies, and both fields are required.
TEST(SignIn, ErrorBodyReading) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"bad","message":"no"})", R"(ok ErrorBody { error: "bad", message: "no" })"},
      {R"(["bad","no"])", R"(ok ErrorBody { error: "bad", message: "no" })"},
      {R"({"error":"bad"})", "missing field `message` at line 1 column 15"},
      {R"({"message":"m"})", "missing field `error` at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct ErrorBody with 2 elements at line 1 column 2"},
      {R"(null)", "invalid type: null, expected struct ErrorBody at line 1 column 4"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(testing::outcome(ErrorBody::from_json(body), true), expected) << body;
  }
}

TEST(SignIn, RepliesUseTwoNestingLevels) {
  // The reply and its user take two levels; a value nested inside a known key
  // counts too, unknown keys' values do not.
  std::string deep_unknown =
      "{\"x\":" + std::string(300, '[') + std::string(300, ']') + R"(,"token":"t","user":[1,"a"]})";
  // The 300 brackets are far more than the reader's nesting allowance of 128, yet the reply is
  // read, because x is unknown and its value is skipped. The token and user after it must still be
  // found.
  EXPECT_TRUE(AuthResponse::from_json(deep_unknown));
}

}  // namespace
}  // namespace zelko::protocol

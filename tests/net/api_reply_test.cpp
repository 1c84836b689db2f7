/*
 * Checks, with no server involved, how a status and body become a sign-in result or an error text,
 * how invalid UTF-8 is repaired on the way, and how a client trims its base URL.
 */
#include <gtest/gtest.h>

#include "net/api.hpp"

using namespace zelko::net::api;

TEST(ReadReply, StatusAndBodyDecideTheResult) {
  struct Case {
    unsigned status;
    std::string body;
    std::string display;  // empty: success
  };
  const std::string auth = R"({"token":"t0k","user":{"id":7,"username":"ann"}})";
  // The status is judged before the body: 403 fails even with a valid token in it, while 299 and
  // 204 go to the JSON parser and fail there. An error body with both fields shows as "message
  // (error)"; other bodies follow the status line, trimmed.
  const std::vector<Case> cases = {
      {200, auth, ""},
      {201, auth, ""},
      {401, R"({"error":"invalid_credentials","message":"wrong username or password"})",
       "wrong username or password (invalid_credentials)"},
      {500, "oops\n", "500 Internal Server Error: oops (http_error)"},
      {404, "", "404 Not Found:  (http_error)"},
      {502, "  bad gateway\xC2\xA0\n", "502 Bad Gateway: bad gateway (http_error)"},
      {299, "x", "cannot reach server: bad response body: expected value at line 1 column 1"},
      {432, "x", "432 <unknown status code>: x (http_error)"},
      {302, "", "302 Found:  (http_error)"},  // redirects are not followed
      {403, auth, "403 Forbidden: " + auth + " (http_error)"},
      {200, "", "cannot reach server: bad response body: EOF while parsing a value at line 1 column 0"},
      {204, "", "cannot reach server: bad response body: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    auto r = read_reply({c.status, c.body});
    if (c.display.empty()) {
      // ASSERT leaves the whole table at the first failure, since r has no value to read below.
      ASSERT_TRUE(r) << c.status << " " << r.error().display();
      EXPECT_EQ(r->token, "t0k");
      EXPECT_EQ(r->user.username, "ann");
      EXPECT_EQ(r->user.id.value(), 7);
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().display(), c.display) << c.status;
    }
  }
}

TEST(ReadReply, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off but valid start of a sequence gives one replacement; in the surrogate below no two
  // bytes belong together, so each gives its own.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  auto r = read_reply({500, "\xFFoops"});
  EXPECT_EQ(r.error().display(), "500 Internal Server Error: \xEF\xBF\xBDoops (http_error)");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 x \t\xE2\x80\xA8"), "x");
}

TEST(ApiClient, BaseLosesEveryTrailingSlash) {
  EXPECT_EQ(ApiClient("http://h:1//").base(), "http://h:1");
  EXPECT_EQ(ApiClient("http://h:1/x/").base(), "http://h:1/x");
  // Only slashes leave an empty base, which is accepted here and fails at login.
  EXPECT_EQ(ApiClient("///").base(), "");
}

/*
 * Checks the text helpers of the WebSocket session without opening a connection. A sign-in base
 * becomes a session URL, and URLs of that form go through parse_url, which splits them into host,
 * port and target. The other tests feed in header values, close codes and whole frames, and
 * compare verdicts or masked text. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "net/url.hpp"
#include "net/ws.hpp"

using namespace zelko::net;

// The session's URL starts from the sign-in's base (slashes at the end dropped, the scheme in any
// case): the same text reaches the same server.
TEST(WsUrl, FirstHttpBecomesWsAndSlashWsIsAppendedToTheSignInBase) {
  EXPECT_EQ(ws::ws_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/ws");
  EXPECT_EQ(ws::ws_url("https://h:8443"), "wss://h:8443/ws");
  EXPECT_EQ(ws::ws_url("http://h/"), "ws://h/ws");
  EXPECT_EQ(ws::ws_url("http://h/chat//"), "ws://h/chat/ws");
  // One replacement at the front is enough: a replace-all would also turn the host http.example
  // and the path /http into ws names and reach another server.
  EXPECT_EQ(ws::ws_url("http://http.example/http"), "ws://http.example/http/ws");
  EXPECT_EQ(ws::ws_url("HTTP://h"), "ws://h/ws");
  EXPECT_EQ(ws::ws_url("Https://h"), "wss://h/ws");
  // Without a scheme there is nothing to swap, so the text keeps its form and still gains /ws.
  EXPECT_EQ(ws::ws_url("h:1"), "h:1/ws");

  auto u = parse_url("wss://h:8443/ws");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, 8443);
  EXPECT_TRUE(u->is_tls());
  EXPECT_EQ(parse_url("ws://h/ws")->port, 80);
  EXPECT_EQ(parse_url("wss://h/ws")->port, 443);
  EXPECT_EQ(parse_url("ws://[::1]:9/x")->host, "::1");
  // The target is kept as written, double slash included, which is why ws_url has to drop the
  // base's trailing slashes itself.
  EXPECT_EQ(parse_url("ws://h//ws")->target, "//ws");
  EXPECT_EQ(parse_url("ftp://h").error().text(), "unsupported URL scheme `ftp`");
  // A port has 16 bits, so 99999 is beyond the highest value, 65535; the next case is refused for
  // its empty host.
  EXPECT_FALSE(parse_url("ws://h:99999/"));
  EXPECT_FALSE(parse_url("ws:///ws"));
}

TEST(WsHeader, ControlBytesOtherThanTabAreRefused) {
  EXPECT_TRUE(ws::header_value_ok("Bearer abc\tdef"));
  // Bytes from 0x80 up are accepted. A range check on plain char must allow for negative values,
  // or the two bytes of é would count as below 0x20.
  EXPECT_TRUE(ws::header_value_ok("Bearer caf\xC3\xA9"));
  EXPECT_FALSE(ws::header_value_ok("Bearer a\nb"));
  EXPECT_FALSE(ws::header_value_ok("Bearer a\rb"));
  // The length is given because a bare literal would end at the NUL and the test would see just
  // "Bearer a".
  EXPECT_FALSE(ws::header_value_ok(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(ws::header_value_ok("Bearer a\x7f"));
}

// Only a close that ends the session for good is on purpose; a server going
// away, failing, restarting or busy, and every other code, is a drop.
TEST(WsClose, OnPurposeAreNormalClosureAndTheApplicationsCodes) {
  // Both ends of the 4000 to 4999 range are tried here, and their outer neighbours 3999 and 5000
  // below.
  for (std::uint16_t code : {1000, 4000, 4001, 4999}) EXPECT_TRUE(ws::closed_on_purpose(code)) << code;
  for (std::uint16_t code : {1001, 1002, 1006, 1008, 1011, 1012, 1013, 1014, 3000, 3999, 5000})
    EXPECT_FALSE(ws::closed_on_purpose(code)) << code;
  // The verdict follows the code, not the wording: this text says the server closed, but without a
  // code it counts as a drop.
  EXPECT_FALSE(ws::ended_on_purpose({"server closed the connection", std::nullopt}));
  EXPECT_FALSE(ws::ended_on_purpose({"no answer from the server for 15s", std::nullopt}));
  EXPECT_TRUE(ws::ended_on_purpose({"server closed: signed in elsewhere", 4000}));
}

TEST(WsTrace, CredentialsAndIcePasswordsAreMasked) {
  const std::string frame =
      R"({"t":"ready","d":{"ice":[{"urls":["turn:h"],"username":"u","credential":"s3cr3t"}],)"
      R"("x":{"credential" : "a\"b"}}})";
  const std::string masked = ws::mask_secrets(frame);
  EXPECT_EQ(masked.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(masked.find("a\\\"b"), std::string::npos);
  EXPECT_NE(masked.find(R"("credential":"<redacted>")"), std::string::npos);
  EXPECT_NE(masked.find(R"("username":"u")"), std::string::npos);
  const std::string offer = R"({"t":"rtc_offer","d":{"from":2,"sdp":"v=0\r\na=ice-pwd:Zq9pass\r\na=x"}})";
  // The SDP is a JSON string, so its line ends are the escapes \r\n. The mask must stop at that
  // escape to leave a=x and the closing quote in place.
  EXPECT_EQ(ws::mask_secrets(offer),
            R"({"t":"rtc_offer","d":{"from":2,"sdp":"v=0\r\na=ice-pwd:<redacted>\r\na=x"}})");
  EXPECT_EQ(ws::mask_secrets("plain"), "plain");
}

// Every spelling the JSON text allows is masked, as it is in the debug form.
TEST(WsTrace, EscapedSpellingsOfTheKeysAreMaskedToo) {
  struct Case {
    const char* title;
    std::string frame, masked;
  };
  const Case cases[] = {
      {"escaped key letter", R"({"ice":[{"cred\u0065ntial":"s3cr3t","username":"u"}]})",
       R"({"ice":[{"cred\u0065ntial":"<redacted>","username":"u"}]})"},
      {"escaped quote in the secret", R"({"credential":"x\"s3cr3t"})", R"({"credential":"<redacted>"})"},
      {"escaped dash in the SDP line", R"({"sdp":"v=0\r\na=ice\u002dpwd:s3cr3t\r\na=x"})",
       R"({"sdp":"v=0\r\na=ice-pwd:<redacted>\r\na=x"})"},
      {"password as the last line", R"({"sdp":"a=ice-pwd:s3cr3t"})", R"({"sdp":"a=ice-pwd:<redacted>"})"},
      {"the key's text as a value is no key", R"({"note":"credential","x":"kept"})",
       R"({"note":"credential","x":"kept"})"},
      {"a credential that is no string", R"({"credential":null,"x":"kept"})",
       R"({"credential":null,"x":"kept"})"},
      {"not JSON: nothing after the break", R"({"credential":"s3cr3t)", R"({"credential":<redacted>)"},
  };
  for (const auto& c : cases) {
    const auto masked = ws::mask_secrets(c.frame);
    EXPECT_EQ(masked, c.masked) << c.title;
    // Checked apart from the exact text, so that a wrong expectation in the table cannot let the
    // secret through.
    EXPECT_EQ(masked.find("s3cr3t"), std::string::npos) << c.title;
  }
}

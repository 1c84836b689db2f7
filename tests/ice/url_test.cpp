/*
 * Runs the parser for STUN and TURN server URLs over two tables, one of inputs it must accept and
 * one of inputs it must refuse with an exact message. An accepted URL is compared field by field
 * and then written back through to_string, which pins parsing and writing together. A last test
 * sets credentials on a parsed URL and looks at its debug text.
 */
#include "ice/url.hpp"

#include <gtest/gtest.h>

namespace zelko::ice {
namespace {

// The expected text is a normal form, not the input: a missing port becomes 3478 for stun and turn
// and 5349 for stuns and turns, the scheme comes out in lower case, and the transport is written
// for the two turn schemes. STUN:host therefore returns as stun:host:3478.
TEST(IceUrl, ParsesAndWritesBack) {
  struct Case {
    const char* in;
    IceUrlScheme scheme;
    // Held without the brackets of an IPv6 literal, which to_string must put back: [::1] is stored
    // as ::1.
    const char* host;
    std::uint16_t port;
    IceUrlProtocol proto;
    const char* out;
  } cases[] = {
      {"stun:stun.example.org:19302", IceUrlScheme::Stun, "stun.example.org", 19302, IceUrlProtocol::Udp,
       "stun:stun.example.org:19302"},
      {"STUN:host", IceUrlScheme::Stun, "host", 3478, IceUrlProtocol::Udp, "stun:host:3478"},
      {"stuns:host", IceUrlScheme::Stuns, "host", 5349, IceUrlProtocol::Tcp, "stuns:host:5349"},
      {"turn:host", IceUrlScheme::Turn, "host", 3478, IceUrlProtocol::Udp, "turn:host:3478?transport=udp"},
      {"turns:host", IceUrlScheme::Turns, "host", 5349, IceUrlProtocol::Tcp, "turns:host:5349?transport=tcp"},
      {"turn:host?transport=tcp", IceUrlScheme::Turn, "host", 3478, IceUrlProtocol::Tcp,
       "turn:host:3478?transport=tcp"},
      {"stun:[::1]:3478", IceUrlScheme::Stun, "::1", 3478, IceUrlProtocol::Udp, "stun:[::1]:3478"},
      {"stun:[2001:db8:1:2:3:4:5:6]:3478", IceUrlScheme::Stun, "2001:db8:1:2:3:4:5:6", 3478,
       IceUrlProtocol::Udp, "stun:[2001:db8:1:2:3:4:5:6]:3478"},
      {"stun:user:pass@host:1", IceUrlScheme::Stun, "host", 1, IceUrlProtocol::Udp, "stun:host:1"},
      {"stun:host?", IceUrlScheme::Stun, "host", 3478, IceUrlProtocol::Udp, "stun:host:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = IceUrl::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->proto, c.proto) << c.in;
    // Matters for the user:pass@host row, where the user part is dropped instead of becoming
    // credentials.
    EXPECT_TRUE(u->username.empty() && u->password.empty());
    EXPECT_EQ(u->to_string(), c.out) << c.in;
  }
}

// Messages are compared whole, so rewording one breaks a row. Transport values are case-sensitive
// although schemes are not: TCP is refused here while STUN is accepted above.
TEST(IceUrl, Errors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"stun://host", "invalid url"},
      {"host", "unknown scheme type"},
      {"http:host", "unknown scheme type"},
      {"stun:host:99999", "url parse: invalid port number"},
      {"stun:[::1", "url parse: invalid IPv6 address"},
      {"stun:host?transport=udp", "queries not supported in stun address"},
      {"turn:host?transport=TCP", "invalid transport protocol type"},
      {"turn:host?proto=tcp", "invalid query"},
      {"turn:host?transport=tcp&transport=udp", "invalid query"},
      {"stun:", "invalid hostname"},
      {"stun:host]:3478", "url parse: invalid domain character"},
      {"stun:ho[st", "url parse: invalid domain character"},
      {"stun:ho st", "url parse: invalid domain character"},
      {"stun::3478", "url parse: empty host"},
  };
  for (const auto& c : cases) {
    auto u = IceUrl::parse(c.in);
    // Must stop the test on a success, because the next line reads the error.
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.error) << c.in;
  }
}

TEST(IceUrl, DebugTextRedactsThePassword) {
  auto u = IceUrl::parse("turn:host").value();
  u.username = "alice";
  u.password = "s3cret";
  EXPECT_EQ(u.debug_text().find("s3cret"), std::string::npos);
  // Without this check, debug text that left the password field out altogether would pass too.
  EXPECT_NE(u.debug_text().find("<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace zelko::ice

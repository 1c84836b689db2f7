/*
 * Checks the steps from a server's ICE list to what a peer connection is given.
 * ice_config_from_servers reduces the list to STUN URLs and at most one TURN relay, and
 * ice_servers turns such a config into connection records. TURN URLs are split into host and port
 * and then resolved, and the local side decides which IPv6 addresses may be bound. Most tests are
 * tables of input and exact expected output, with numeric hosts wherever something is resolved.
 * The last test changes the process environment, and the setting stays in force after it.
 */
#include "voice/links/ice_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zelko::voice::engine {
namespace {

// Credentials left out stay nullopt rather than becoming empty strings, so a test can tell an
// absent username from a blank one.
protocol::IceServer server(std::vector<std::string> urls, std::optional<std::string> user = std::nullopt,
                           std::optional<std::string> credential = std::nullopt) {
  return protocol::IceServer{std::move(urls), std::move(user), std::move(credential)};
}

const std::string kDefault(kDefaultStunUrl);

TEST(IceSettings, ConfigFromTheServersList) {
  // An empty list gives no config at all, not the built-in one; the caller has to handle that
  // case.
  EXPECT_FALSE(ice_config_from_servers({}, false).has_value());

  // Only TURN URLs: the built-in STUN server, and the first TURN URL with its server's credentials.
  auto turn_only =
      ice_config_from_servers({server({"turn:203.0.113.1:3478", "turns:203.0.113.1:5349"}, "u1", "p1"),
                               server({"turn:203.0.113.2"}, "u2")},
                              true);
  ASSERT_TRUE(turn_only);
  EXPECT_EQ(turn_only->stun, std::vector<std::string>{kDefault});
  ASSERT_TRUE(turn_only->turn);
  EXPECT_EQ(turn_only->turn->url, "turn:203.0.113.1:3478");
  EXPECT_EQ(turn_only->turn->username, "u1");
  EXPECT_EQ(turn_only->turn->credential, "p1");
  EXPECT_TRUE(turn_only->force_relay);

  // Absent credentials come out as empty strings, because the TURN config holds plain strings.
  auto absent_credentials = ice_config_from_servers({server({"turns:203.0.113.2"})}, false);
  EXPECT_EQ(absent_credentials->turn->username, "");
  EXPECT_EQ(absent_credentials->turn->credential, "");

  struct Case {
    std::vector<std::string> urls;
    std::vector<std::string> stun;
  };
  // The built-in server joins a lone STUN URL as a second choice, but is not repeated when it is
  // that URL. Two URLs from the list stand without it, and a list with nothing recognised leaves
  // it alone.
  const Case cases[] = {
      {{"stun:198.51.100.1:3478"}, {"stun:198.51.100.1:3478", kDefault}},
      {{kDefault}, {kDefault}},
      {{"stun:198.51.100.1", "stuns:198.51.100.2"}, {"stun:198.51.100.1", "stuns:198.51.100.2"}},
      {{"STUN:198.51.100.1", "TURN:198.51.100.1", "stu", "http://x"},
       {kDefault}},  // case matters; short skipped
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("row " + std::to_string(i));
    auto got = ice_config_from_servers({server(c.urls)}, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stun, c.stun);
    EXPECT_FALSE(got->turn.has_value());
  }
  EXPECT_EQ(default_voice_config().stun, std::vector<std::string>{kDefault});
  EXPECT_FALSE(default_voice_config().turn || default_voice_config().force_relay);
}

// A server's list is used up to 8 URLs of each kind, however it is split into
// entries; what is left out is told in one line, and a list within the cap says nothing.
TEST(IceSettings, AServersLongListIsCutToTheFirstUrlsOfEachKind) {
  // The index becomes the port, so every URL is distinct and the comparisons prove which ones were
  // kept and in what order.
  const auto stun = [](std::size_t i) { return "stun:203.0.113.1:" + std::to_string(40000 + i); };
  const auto turn = [](std::size_t i) { return "turn:203.0.113.1:" + std::to_string(50000 + i); };
  const auto urls = [](std::size_t n, auto make) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
    return out;
  };
  const std::vector<std::string> first_stun = urls(8, stun);
  std::vector<protocol::IceServer> entries;
  for (const auto& url : urls(5000, stun)) entries.push_back(server({url}));
  // Over the cap of 8 for both kinds: 10 TURN URLs leave 2 out, 9 STUN URLs leave 1 out. With TURN
  // first, this also shows that one kind does not use up the other's places.
  std::vector<std::string> mixed = urls(10, turn);
  for (const auto& url : urls(9, stun)) mixed.push_back(url);
  // The prefix "stun:" takes 5 bytes, so this URL is exactly kMaxServerUrlBytes long, the longest
  // still accepted.
  const std::string longest = "stun:" + std::string(kMaxServerUrlBytes - 5, 'h');
  struct Case {
    const char* what;
    std::vector<protocol::IceServer> servers;
    std::vector<std::string> stun;
    std::optional<std::string> turn;
    const char* warning;  // its fields, or nothing
  };
  // The counts are what was left out: 5,000 - 8 = 4,992. An overlong URL counts only under
  // too_long and takes no STUN place, so the one remaining URL still gets the default beside it.
  const Case cases[] = {
      {"5,000 entries", entries, first_stun, std::nullopt, "stun=4992 turn=0 too_long=0 used=8"},
      {"one entry of 5,000",
       {server(urls(5000, stun))},
       first_stun,
       std::nullopt,
       "stun=4992 turn=0 too_long=0 used=8"},
      {"8 of each", {server(urls(8, stun)), server(urls(8, turn), "u", "p")}, first_stun, turn(0), nullptr},
      {"TURN first, then STUN", {server(mixed)}, first_stun, turn(0), "stun=1 turn=2 too_long=0 used=8"},
      {"a URL too long",
       {server({stun(0) + std::string(kMaxServerUrlBytes, '0'), longest, turn(0)})},
       {longest, kDefault},
       turn(0),
       "stun=0 turn=0 too_long=1 used=8"},
      {"a usual list",
       {server({stun(0), stun(1), turn(0), turn(1) + "?transport=tcp"}, "u", "p")},
       {stun(0), stun(1)},
       turn(0),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    const auto got = ice_config_from_servers(c.servers, false);
    // Capture ends before the first ASSERT, which returns from the test on failure and would
    // otherwise leave stderr redirected.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stun, c.stun);
    // Up to 8 TURN URLs count as within the cap, yet the config carries only the first.
    EXPECT_EQ(got->turn ? std::optional(got->turn->url) : std::nullopt, c.turn);
    const std::string warning =
        c.warning
            ? std::string("the server names more ICE servers than we use; the rest are left out ") + c.warning
            : "";
    if (c.warning) {
      EXPECT_NE(logged.find(warning), std::string::npos) << logged;
      // Equal first and last positions mean there is no second newline.
      EXPECT_EQ(logged.find('\n'), logged.rfind('\n')) << "one line: " << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST(IceSettings, ServerRecordsOfAPeerConnection) {
  VoiceConfig config;
  config.stun = {"", "   ", " stun:198.51.100.1:3478 ", "stun:198.51.100.2"};
  config.turn = TurnConfig{"turn:203.0.113.1?transport=udp", "user", "secret"};
  // Blank STUN entries are dropped and the rest trimmed, each getting its own record, with TURN
  // last: 4 entries give 2 records, plus 1 for TURN.
  const auto records = ice_servers(config);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (stack::RTCIceServer{{"stun:198.51.100.1:3478"}, "", ""}));
  EXPECT_EQ(records[1], (stack::RTCIceServer{{"stun:198.51.100.2"}, "", ""}));
  EXPECT_EQ(records[2], (stack::RTCIceServer{{"turn:203.0.113.1?transport=udp"}, "user", "secret"}));
  // The TURN username and password are half each of one credential: neither is shown.
  const std::string shown = records[2].debug_text();
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  // Searched with its quotes, since the bare word would also match inside a longer one such as
  // username.
  EXPECT_EQ(shown.find("\"user\""), std::string::npos) << shown;
}

TEST(IceSettings, TurnUrlHostsAndPorts) {
  struct Case {
    const char* url;
    std::optional<std::string> host_port;
  };
  // Outer spaces and repeated scheme prefixes are stripped and the query is cut off. A port is
  // kept as written, even "+80"; without one, 3478 is added for turns: as well. An empty host
  // gives nothing, even when a port follows.
  const Case cases[] = {
      {"turn:203.0.113.5:5349?transport=udp", "203.0.113.5:5349"},
      {"turns:203.0.113.5", "203.0.113.5:3478"},
      {"  turn:turn:203.0.113.5:+80 ", "203.0.113.5:+80"},
      {"turn:203.0.113.5:65536", "203.0.113.5:65536:3478"},  // not a port: the default is added
      {"turn:relay.test", "relay.test:3478"},
      {"turn:[2001:db8::1]", "[2001:db8::1]:3478"},
      {"turn:[2001:db8::1]:5349", "[2001:db8::1]:5349"},
      {"turn:2001:db8::1", "[2001:db8::1]:3478"},  // a bare IPv6 host, not host "2001:db8:" port 1
      {"turn:", std::nullopt},
      {"turn:?transport=udp", std::nullopt},
      {"turn::3478", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_host_and_port(c.url), c.host_port) << c.url;
}

TEST(IceSettings, ResolvingTurnUrls) {
  auto v4 = resolve_turn_url("turn:203.0.113.5:5349?transport=udp");
  ASSERT_FALSE(v4.empty());
  EXPECT_EQ(v4.front().to_string(), "203.0.113.5:5349");
  auto plain = resolve_turn_url("turns:203.0.113.5");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front().to_string(), "203.0.113.5:3478");
  auto v6 = resolve_turn_url("turn:2001:db8::1");
  ASSERT_FALSE(v6.empty());
  EXPECT_EQ(v6.front().to_string(), "[2001:db8::1]:3478");
  EXPECT_TRUE(resolve_turn_url("turn:").empty());
  // 65536 is past the largest port, 65535, so it stays part of the host text, and that host
  // resolves to nothing.
  EXPECT_TRUE(resolve_turn_url("turn:203.0.113.5:65536").empty());
}

TEST(IceSettings, UsableIpv6Addresses) {
  struct Case {
    const char* address;
    bool usable;
  };
  // Usable addresses have a first group from 2000 to 3fff, with rows just outside both ends.
  // Inside that range the documentation, Teredo and 6to4 prefixes are refused; 2001:db9 shows that
  // the documentation match stops at its own prefix.
  const Case cases[] = {
      {"2a01::5", true},       {"3fff::5", true},         {"2600::1", true},  {"2001:db8::5", false},
      {"2001::1", false},      {"2001:0:ffff::1", false}, {"2002::1", false}, {"2001:db9::1", true},
      {"fd00::1", false},      {"fe80::1", false},        {"::1", false},     {"4000::1", false},
      {"1fff:ffff::1", false},
  };
  for (const auto& c : cases) {
    auto ip = wire::IpAddr::parse(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(is_usable_ipv6(*ip), c.usable) << c.address;
  }
  // An IPv4 address is simply not usable here; it is not an error.
  EXPECT_FALSE(is_usable_ipv6(*wire::IpAddr::parse("198.51.100.1")));
}

TEST(IceSettings, BindAddressesWithoutIpv6) {
  ::setenv("ZELKO_NO_IPV6", "1", 1);  // as in every test run: no probe on this machine's routes
  // The IPv4 wildcard with port 0 remains, so there is still an address to bind, on a port the
  // system picks.
  EXPECT_EQ(probe_ipv6(), std::vector<std::string>{"0.0.0.0:0"});
}

}  // namespace
}  // namespace zelko::voice::engine

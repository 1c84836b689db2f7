// The ICE servers' names are looked up once, off the connections: until a name has its
// answer its URLs are left out; then each becomes one literal URL per address family,
// query kept; a name that does not resolve stays out; literal and secure URLs pass.
#include "voice/links/server_resolver.hpp"

#include <gtest/gtest.h>

#include "slow_names.hpp"
#include "stack/ice_server.hpp"

namespace zelko::voice::engine {
namespace {

using names_test::SettledCount;
using names_test::SlowNames;

wire::SocketAddr addr(std::string_view text) { return wire::SocketAddr::parse(text).value(); }

TEST(ServerResolver, NamesAreLookedUpOnceAndTheirUrlsWaitForTheAnswer) {
  const std::vector<stack::RTCIceServer> configured = {
      {{"stun:stun.test:3478", "stun:198.51.100.7:3478", "stuns:stun.test:5349"}, "", ""},
      {{"turn:stun.test:3478?transport=udp", "turn:turn.test:3478", "turn:turn.test:3478?transport=tcp"},
       "user",
       "secret"},
  };
  SlowNames names;
  SettledCount settled;
  ServerResolver resolver(configured, names.lookup(), settled.callback());
  ASSERT_TRUE(names.wait_asked(2));

  EXPECT_FALSE(resolver.settled());
  const std::vector<stack::RTCIceServer> waiting = {
      {{"stun:198.51.100.7:3478", "stuns:stun.test:5349"}, "", ""},
      {{"turn:turn.test:3478?transport=tcp"}, "user", "secret"},
  };
  EXPECT_EQ(resolver.servers(), waiting);

  names.answer({{"stun.test:3478",
                 {addr("198.51.100.1:3478"), addr("[2001:db8::1]:3478"), addr("198.51.100.2:3478")}}});
  ASSERT_TRUE(settled.wait(1));
  EXPECT_TRUE(resolver.settled());
  const std::vector<stack::RTCIceServer> answered = {
      {{"stun:198.51.100.1:3478", "stun:[2001:db8::1]:3478", "stun:198.51.100.7:3478",
        "stuns:stun.test:5349"},
       "",
       ""},
      {{"turn:198.51.100.1:3478?transport=udp", "turn:[2001:db8::1]:3478?transport=udp",
        "turn:turn.test:3478?transport=tcp"},
       "user",
       "secret"},
  };
  EXPECT_EQ(resolver.servers(), answered);
  // The same name under STUN and TURN is one lookup; asking again looks nothing up.
  auto asked = names.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"stun.test:3478", "turn.test:3478"}));
  (void)resolver.servers();
  EXPECT_EQ(names.asked().size(), 2u);
  EXPECT_EQ(settled.count(), 1);
  // The stack takes the rewritten entries as they are.
  for (const auto& r : resolver.servers()) EXPECT_TRUE(r.parse_urls().has_value());
}

TEST(ServerResolver, LiteralServersNeedNoLookupAndAreSettledAtOnce) {
  const std::vector<stack::RTCIceServer> configured = {{{"stun:127.0.0.1:3478", "stun:[::1]:3478"}, "", ""}};
  SlowNames names;
  SettledCount settled;
  ServerResolver resolver(configured, names.lookup(), settled.callback());
  EXPECT_EQ(settled.count(), 1);
  EXPECT_TRUE(resolver.settled());
  EXPECT_EQ(resolver.servers(), configured);
  EXPECT_TRUE(names.asked().empty());
}

TEST(ServerResolver, AnEntryWhoseOnlyNameDoesNotResolveIsLeftOut) {
  SlowNames names;
  SettledCount settled;
  ServerResolver resolver({{{"turn:turn.test:3478"}, "user", "secret"}}, names.lookup(), settled.callback());
  names.answer({});
  ASSERT_TRUE(settled.wait(1));
  EXPECT_TRUE(resolver.servers().empty());
}

}  // namespace
}  // namespace zelko::voice::engine

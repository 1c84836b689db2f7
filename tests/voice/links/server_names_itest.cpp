// Links of an engine whose STUN server name takes its time: every link signals its host
// candidates and connects on loopback at once, closes at once, and the name is looked up
// once for all of them; when the answer comes, the links built meanwhile take the server
// and ask it for their server-reflexive address.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <set>

#include "links_fixture.hpp"
#include "slow_names.hpp"

namespace zelko::voice::engine {
namespace {

using namespace links_test;
using names_test::SlowNames;

VoiceConfig named_stun() {
  VoiceConfig v;
  v.stun = {"stun:stun.test:3478"};
  return v;
}

struct SlowNamesTest : LinksFixture {
  SlowNames names;
  SlowNamesTest() { a = EngineSide(UserId(10), named_stun(), names.lookup()); }

  std::vector<std::string> stun_urls(UserId friend_id) {
    std::vector<std::string> urls;
    if (auto* link = a.links->find(friend_id))
      for (const auto& s : link->parts.pc->get_configuration().ice_servers)
        urls.insert(urls.end(), s.urls.begin(), s.urls.end());
    return urls;
  }
};

TEST_F(SlowNamesTest, LinksDoNotWaitForTheServerNameAndTakeItWhenItResolves) {
  asio::ip::udp::socket stun_server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  stun_server.non_blocking(true);
  const auto port = stun_server.local_endpoint().port();

  run([&]() -> asio::awaitable<void> {
    // Two connections while the name is unanswered: both signal host candidates and connect.
    co_await a.links->on_call(b.self);
    co_await a.links->on_call(c.self);
    EXPECT_TRUE(co_await until_connected(a, b));
    EXPECT_TRUE(co_await until_connected(a, c));
    EXPECT_TRUE(stun_urls(b.self).empty());
    // Closing and building again neither waits for nor repeats the lookup.
    co_await a.links->close_link(c.self);
    co_await c.links->close_link(a.self);
    co_await a.links->on_call(c.self);
    EXPECT_TRUE(co_await until_connected(a, c));
    EXPECT_EQ(names.asked(), std::vector<std::string>{"stun.test:3478"});

    // The answer: both links take the server and send it a Binding request.
    names.answer({{"stun.test:3478", {wire::SocketAddr::parse(fmt::format("127.0.0.1:{}", port)).value()}}});
    // Binding requests by the socket they came from (an unanswered one is sent again).
    std::set<std::uint16_t> requests;
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::array<std::uint8_t, 1500> buf{};
    while (requests.size() < 2 && std::chrono::steady_clock::now() < end) {
      co_await pump();
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      const auto n = stun_server.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec && n == 20 && buf[0] == 0x00 && buf[1] == 0x01) requests.insert(from.port());
      if (ec) co_await links_pause(5ms);
    }
    EXPECT_EQ(requests.size(), 2u);
    const std::vector<std::string> literal = {fmt::format("stun:127.0.0.1:{}", port)};
    EXPECT_EQ(stun_urls(b.self), literal);
    EXPECT_EQ(stun_urls(c.self), literal);
    EXPECT_EQ(names.asked().size(), 1u);

    co_await a.links->close_all();
    co_await b.links->close_all();
    co_await c.links->close_all();
  });
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
}

}  // namespace
}  // namespace zelko::voice::engine

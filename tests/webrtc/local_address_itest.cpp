// Bind-address expansion and the host candidates it leads to, against a real
// interface list and route table: a network namespace of the test's own with
// a veth pair, a test address and, or not, a default route. Needs root and
// `ip netns`; skipped otherwise.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "peer_connection_support.hpp"
#include "test_namespace.hpp"
#include "webrtc/peer_connection/builder.hpp"
#include "webrtc/transport/local_address.hpp"

namespace zelko::webrtc::transport::local_address_itest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webrtc::testing::TestNamespace;

struct LocalAddressNamespaceTest : ::testing::Test {
  void SetUp() override {
    if (auto why = TestNamespace::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(
        ns.create({"ip link add zla0 type veth peer name zla1", "ip link set zla0 up", "ip link set zla1 up",
                   "ip addr add 198.51.100.2/24 dev zla0", "ip route add default via 198.51.100.1 dev zla0"}))
        << "could not set up the test namespace";
  }
  TestNamespace ns{"zelko-la"};
};

std::vector<std::string> texts(const std::vector<BindAddress>& v) {
  std::vector<std::string> out;
  for (const auto& b : v) out.push_back(b.addr.to_string() + (b.expanded ? " expanded" : " configured"));
  return out;
}

TEST_F(LocalAddressNamespaceTest, UnspecifiedBindExpandsToTheTestAddressAndFallsBackWithoutARoute) {
  std::vector<BindAddress> out;
  ns.run_inside([&] { expand_local_addresses(*SocketAddr::parse("0.0.0.0:5000"), out); });
  EXPECT_EQ(texts(out), (std::vector<std::string>{"198.51.100.2:5000 expanded"}));

  // Without the default route the probe finds no route from the test address.
  ASSERT_TRUE(ns.in("ip route del default"));
  out.clear();
  ns.run_inside([&] { expand_local_addresses(*SocketAddr::parse("0.0.0.0:5000"), out); });
  EXPECT_EQ(texts(out), (std::vector<std::string>{"0.0.0.0:5000 configured"}));
}

asio::awaitable<void> la_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The candidate texts a connection bound to 0.0.0.0:0 signals, up to its end of candidates.
std::vector<std::string> gathered_from_any(TestNamespace& ns) {
  std::vector<std::string> out;
  ns.run_inside([&] {
    auto script = std::make_shared<webrtc::testing::StackScript>();
    asio::io_context io;
    webrtc::testing::run_to_end(io, [&]() -> asio::awaitable<void> {
      peer_connection::PeerConnectionBuilder b;
      b.udp_bind_addresses = {"0.0.0.0:0"};
      b.handler = std::make_shared<webrtc::testing::RecordingHandler>();
      auto pc = co_await b.build_with(webrtc::testing::scripted_ports(script));
      EXPECT_TRUE(pc) << pc.error().display();
      if (!pc) co_return;
      EXPECT_TRUE(co_await (*pc)->set_local_description(stack::RTCSessionDescription::offer("v=0")));
      auto ended = [&] {
        for (const auto& c : script->local_candidates)
          if (c.candidate.empty()) return true;
        return false;
      };
      for (int i = 0; i < 2000 && !ended(); ++i) co_await la_sleep(1ms);
      EXPECT_TRUE(ended()) << "no end of candidates";
      co_await (*pc)->close();
    }());
    for (const auto& c : script->local_candidates)
      if (!c.candidate.empty()) out.push_back(c.candidate);
  });
  return out;
}

// With a route the interface address is the host candidate; without one the
// socket stays on 0.0.0.0, which names no peer and is not signalled.
TEST_F(LocalAddressNamespaceTest, AnUnspecifiedBindSignalsTheInterfaceAddressOrNoHostCandidate) {
  auto with_route = gathered_from_any(ns);
  ASSERT_EQ(with_route.size(), 1u) << ::testing::PrintToString(with_route);
  EXPECT_NE(with_route[0].find(" udp 2130706431 198.51.100.2 "), std::string::npos) << with_route[0];
  EXPECT_TRUE(with_route[0].ends_with(" typ host")) << with_route[0];

  ASSERT_TRUE(ns.in("ip route del default"));
  EXPECT_EQ(gathered_from_any(ns), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelko::webrtc::transport::local_address_itest

// The Driver's multicast DNS socket, in a network namespace of the test's
// own (loopback with a multicast route, so nothing leaves the machine and
// port 5353 is the test's alone): traffic for the group goes through it and
// comes back through it, a peer that merely listens on port 5353 is reached
// from the connection's own socket, and a port 5353 already taken fails the
// build before anything else is bound. Needs root and `ip netns`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_connection_support.hpp"
#include "test_namespace.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::webrtc::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Suspends only the calling coroutine, so other work on the same io_context can run between two
// polls; a blocking sleep would hold up the thread that has to deliver what the test waits for.
asio::awaitable<void> mdns_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct MdnsFixture : ::testing::Test {
  void SetUp() override {
    if (auto why = TestNamespace::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(ns.create({"ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"}))
        << "could not set up the test namespace";
  }

  // Hands the result back unchecked, because one test needs the connection and the other the
  // error. Port 0 lets the system pick the port, so a test has to learn the real one from the
  // gathered candidate.
  asio::awaitable<Result<peer_connection::PeerConnectionPtr>> build() {
    peer_connection::PeerConnectionBuilder b;
    b.udp_bind_addresses = {"127.0.0.1:0"};
    b.mdns = true;
    b.handler = handler;
    co_return co_await b.build_with(scripted_ports(script));
  }

  TestNamespace ns{"zelko-mdns"};
  // Shared with the scripted stack: a test queues datagrams in `outgoing` and reads what came in
  // from `received`.
  std::shared_ptr<StackScript> script = std::make_shared<StackScript>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

TEST_F(MdnsFixture, OnlyGroupTrafficUsesTheMdnsSocket) {
  std::vector<std::string> at_peer;
  std::vector<std::string> peer_sources;
  std::vector<std::string> at_stack;
  wire::SocketAddr local;
  ns.run_inside([&] {
    asio::io_context io;
    run_to_end(io, [&]() -> asio::awaitable<void> {
      // A peer that happens to listen on port 5353 of its own address.
      asio::ip::udp::socket peer(co_await asio::this_coro::executor);
      peer.open(asio::ip::udp::v4());
      // Has to come before bind to have an effect; on Linux, sockets that share a UDP port this
      // way must each set it.
      peer.set_option(asio::socket_base::reuse_address(true));
      peer.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 5353));
      auto pc = co_await build();
      EXPECT_TRUE(pc) << pc.error().display();
      // EXPECT_TRUE does not stop the coroutine, and the ASSERT macros cannot be used here since
      // they expand to a plain return.
      if (!pc) co_return;
      EXPECT_TRUE(co_await (*pc)->set_local_description(stack::RTCSessionDescription::offer("v=0")));
      // Waits through at most 1000 sleeps of 1 ms; if no candidate has come by then, at(0) below
      // throws.
      for (int i = 0; i < 1000 && script->local_candidates.empty(); ++i) co_await mdns_sleep(1ms);
      auto text = script->local_candidates.at(0).candidate;
      auto c =
          ice::Candidate::unmarshal(std::string_view(text).substr(std::string_view("candidate:").size()));
      local = *wire::SocketAddr::parse(fmt::format("{}:{}", c->address(), c->port()));

      auto outgoing = [&](const char* to, std::string_view bytes) {
        wire::StampedDatagram d;
        // Both datagrams carry the same local address and go to port 5353, so only the destination
        // IP tells group traffic from the peer's.
        d.transport.local_addr = local;
        d.transport.peer_addr = *wire::SocketAddr::parse(to);
        d.payload.assign(bytes.begin(), bytes.end());
        script->outgoing.push_back(std::move(d));
      };
      outgoing("224.0.0.251:5353", "group");
      outgoing("127.0.0.1:5353", "peer");
      (void)(*pc)->shared()->commands.try_send(peer_connection::command::WriteNotify{});
      // Goes on until both datagrams have landed, the group's at the stack and the other at the
      // peer, or the tries run out.
      for (int i = 0; i < 1000 && (script->received.empty() || peer.available() == 0); ++i)
        co_await mdns_sleep(1ms);
      std::vector<char> buf(100);
      // receive_from would block on an empty socket, hence the check. Draining everything lets a
      // stray second datagram show up in the exact comparison below.
      while (peer.available() > 0) {
        asio::ip::udp::endpoint from;
        const auto n = peer.receive_from(asio::buffer(buf), from);
        at_peer.emplace_back(buf.data(), n);
        peer_sources.push_back(fmt::format("{}:{}", from.address().to_string(), from.port()));
      }
      for (const auto& d : script->received)
        at_stack.push_back(std::string(d.payload.begin(), d.payload.end()) + " to " +
                           d.transport.local_addr.to_string());
      co_await (*pc)->close();
    }());
  });
  EXPECT_EQ(at_peer, std::vector<std::string>{"peer"});
  EXPECT_EQ(peer_sources, std::vector<std::string>{local.to_string()}) << "sent from the connection's socket";
  // Fatal, because the lines below index element 0.
  ASSERT_EQ(at_stack.size(), 1u) << "the group datagram came back through the mDNS socket";
  EXPECT_THAT(at_stack[0], HasSubstr("group to "));
  EXPECT_THAT(at_stack[0], HasSubstr(":5353"));
}

TEST_F(MdnsFixture, APortTakenFailsTheBuildBeforeAnythingIsBound) {
  std::string error, out;
  ns.run_inside([&] {
    asio::io_context io;
    ::testing::internal::CaptureStderr();
    run_to_end(io, [&]() -> asio::awaitable<void> {
      // This constructor opens and binds without setting reuse_address, so the port is held
      // exclusively; the socket lives until the coroutine ends, and so throughout the build.
      asio::ip::udp::socket holder(co_await asio::this_coro::executor,
                                   asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 5353));
      auto pc = co_await build();
      EXPECT_FALSE(pc);
      if (!pc) error = pc.error().display();
    }());
    out = ::testing::internal::GetCapturedStderr();
  });
  // 98 is EADDRINUSE on Linux.
  EXPECT_THAT(error, HasSubstr("(os error 98)"));
  EXPECT_THAT(out, HasSubstr("I/O error: " + error));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("bind UDP")));
}

}  // namespace
}  // namespace zelko::webrtc::testing

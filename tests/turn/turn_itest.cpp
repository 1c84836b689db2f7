// The TURN client against a real coturn on 127.0.0.1, with a local UDP echo peer.
#include <gtest/gtest.h>

#include "coturn.hpp"

namespace zelko::turn::itest {
namespace {

using namespace std::chrono_literals;

// Both addresses are read from the running server and driver, so these must exist before the
// config is built.
TurnClientConfig config_for(const Coturn& server, const Driver& driver, const char* password = "secret") {
  TurnClientConfig c;
  c.turn_server = server.address();
  c.username = "test";
  c.password = password;
  c.local_address = driver.local();
  return c;
}

// The error text is read only when the check fails, because gtest evaluates the streamed message
// just then.
TurnClient make_client(const TurnClientConfig& cfg) {
  auto c = TurnClient::create(cfg, wire::crypto::default_provider());
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// Allocates and returns the relayed address.
std::optional<SocketAddr> allocate(Driver& driver, TurnClient& c) {
  auto id = c.allocate(driver.now());
  EXPECT_TRUE(id);
  std::optional<SocketAddr> relayed;
  // Failure and time-out return true as well as success, so a lost cause does not use up the 5 s.
  // The result then stays empty, which the tests catch with ASSERT_TRUE(relayed).
  driver.run(c, 5s, [&](const TurnEvent& e) {
    if (const auto* a = std::get_if<event::Allocated>(&e)) {
      EXPECT_EQ(a->id, *id);
      relayed = a->relayed;
      return true;
    }
    if (const auto* f = std::get_if<event::AllocationFailed>(&e)) ADD_FAILURE() << f->error.text();
    return std::holds_alternative<event::AllocationFailed>(e) || std::holds_alternative<event::TimedOut>(e);
  });
  return relayed;
}

// Grants a permission toward the peer.
bool permit(Driver& driver, TurnClient& c, const SocketAddr& relayed, const SocketAddr& peer) {
  auto id = c.relay(relayed)->create_permission(driver.now(), peer);
  EXPECT_TRUE(id && *id);
  // True means that the server answered, not that it agreed: a refusal also returns true, but has
  // already failed the test through ADD_FAILURE.
  return driver.run(c, 5s, [&](const TurnEvent& e) {
    if (const auto* f = std::get_if<event::PermissionFailed>(&e)) ADD_FAILURE() << f->error.text();
    return std::holds_alternative<event::PermissionGranted>(e) ||
           std::holds_alternative<event::PermissionFailed>(e);
  });
}

// Sends one datagram to the echo peer and waits for its echo.
std::optional<event::PeerData> round_trip(Driver& driver, TurnClient& c, const SocketAddr& relayed,
                                          const SocketAddr& peer, const Bytes& data) {
  // The datagram is sent once and not repeated here, so a loss on the way gives an empty result.
  EXPECT_TRUE(c.relay(relayed)->send_to(driver.now(), data, peer));
  std::optional<event::PeerData> got;
  driver.run(c, 5s, [&](const TurnEvent& e) {
    if (const auto* d = std::get_if<event::PeerData>(&e)) got = *d;
    return got.has_value();
  });
  return got;
}

TEST(Coturn, AllocatesARelayAndRefreshesIt) {
  Coturn server;
  Driver driver;
  auto c = make_client(config_for(server, driver));
  auto relayed = allocate(driver, c);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->ip, wire::IpAddr::v4({127, 0, 0, 1}));
  EXPECT_EQ(c.relay_state(*relayed)->lifetime, 600s);

  // 1200 s differs from the 600 s checked above, so seeing it in the relay state proves that the
  // server's answer was applied.
  ASSERT_TRUE(c.relay(*relayed)->refresh(driver.now(), 1200s));
  std::vector<Error> errors;
  // The wait ends on the relay's state, not on an event: the event callback returns false for
  // everything, and the second callback looks for the new lifetime. Errors met on the way are
  // gathered and reported below.
  EXPECT_TRUE(driver.run(
      c, 5s, [](const TurnEvent&) { return false; },
      [&] { return c.relay_state(*relayed)->lifetime == 1200s; }, &errors));
  for (const auto& e : errors) ADD_FAILURE() << e.text();
  EXPECT_EQ(c.relay_state(*relayed)->lifetime, 1200s);
}

TEST(Coturn, AWrongPasswordFailsTheAllocation) {
  Coturn server;
  Driver driver;
  auto c = make_client(config_for(server, driver, "not-the-password"));
  auto id = c.allocate(driver.now());
  ASSERT_TRUE(id);
  std::optional<Error> failure;
  ASSERT_TRUE(driver.run(c, 5s, [&](const TurnEvent& e) {
    if (const auto* f = std::get_if<event::AllocationFailed>(&e)) {
      EXPECT_EQ(f->id, *id);
      failure = f->error;
    }
    // Other events return true too, so a wrong outcome such as Allocated leaves failure empty and
    // is caught by the ASSERT below.
    return !std::holds_alternative<event::PeerData>(e);
  }));
  ASSERT_TRUE(failure);
  // A first 401 is the normal challenge that hands out realm and nonce. It becomes the final error
  // only when the request signed with the wrong password is refused as well.
  EXPECT_NE(failure->text().find("error 401"), std::string::npos) << failure->text();
  EXPECT_EQ(c.relay_count(), 0u);
}

TEST(Coturn, DataGoesBothWaysThroughTheRelay) {
  Coturn server;
  EchoPeer peer;
  Driver driver;
  auto c = make_client(config_for(server, driver));
  auto relayed = allocate(driver, c);
  ASSERT_TRUE(relayed);
  // TURN drops traffic between the relay and a peer without a permission, so this must come before
  // the first send.
  ASSERT_TRUE(permit(driver, c, *relayed, peer.address()));

  // The first send goes out as a Send indication (and asks for a channel); the
  // echo comes back as a Data indication or, once bound, as ChannelData.
  auto first = round_trip(driver, c, *relayed, peer.address(), {1, 2, 3});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(first->from, peer.address());
  // Binding the channel takes its own exchange with the server. Without this wait the second round
  // trip could still travel as indications and carry no channel number.
  ASSERT_TRUE(driver.run(
      c, 5s, [](const TurnEvent&) { return false; },
      [&] { return c.binding(peer.address())->state == BindingState::Ready; }));

  // Other bytes and another length, so a late echo of the first send cannot pass for this one.
  auto bound = round_trip(driver, c, *relayed, peer.address(), {9, 8, 7, 6, 5});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->data, (Bytes{9, 8, 7, 6, 5}));
  EXPECT_EQ(bound->channel, c.binding(peer.address())->number);
  EXPECT_EQ(peer.received(), 2);
}

TEST(Coturn, AStaleNonceIsRetriedWithTheNewOne) {
  Coturn server({"--stale-nonce=2"});
  Driver driver;
  auto c = make_client(config_for(server, driver));
  auto relayed = allocate(driver, c);
  ASSERT_TRUE(relayed);
  const std::string first_nonce = c.relay_state(*relayed)->nonce;
  // The server was started with a nonce life of 2 s, so 3 s puts the refresh past it.
  std::this_thread::sleep_for(3s);  // let the server's nonce expire
  const Instant asked = driver.now();
  ASSERT_TRUE(c.relay(*relayed)->refresh(asked, 600s));
  // Answered 438 with a new nonce, retried once, then granted: the next refresh
  // is scheduled from the answer.
  std::vector<Error> errors;
  // The allocation is at least 3 s older than asked. If the next refresh is due 300 s after a
  // grant, the old schedule lies near asked + 297 s and fails the bound, while one made from the
  // new answer lies at asked + 300 s or later.
  EXPECT_TRUE(driver.run(
      c, 5s, [](const TurnEvent&) { return false; },
      [&] { return c.relay_state(*relayed)->refresh_at > asked + 299s; }, &errors));
  for (const auto& e : errors) ADD_FAILURE() << e.text();
  EXPECT_NE(c.relay_state(*relayed)->nonce, first_nonce);
}

TEST(Coturn, ReleaseEndsTheAllocation) {
  Coturn server;
  EchoPeer peer;
  Driver driver;
  auto c = make_client(config_for(server, driver));
  auto relayed = allocate(driver, c);
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(c.relay(*relayed)->release(driver.now()));
  // The relay is dropped while the driver runs, so the count is awaited, not checked straight
  // after release.
  EXPECT_TRUE(driver.run(
      c, 5s, [](const TurnEvent&) { return false; }, [&] { return c.relay_count() == 0; }));
}

TEST(Coturn, ATransactionToASilentPortTimesOut) {
  wire::SocketAddr silent;
  // The socket stays bound but unread until the test ends. With the port closed, the system could
  // answer with an ICMP error, and the test would no longer be about silence.
  Fd never_reads = bound_udp(&silent);
  Driver driver;
  TurnClientConfig cfg;
  cfg.turn_server = silent.to_string();
  cfg.username = "test";
  cfg.password = "secret";
  cfg.local_address = driver.local();
  cfg.rto_ms = 20;  // 20, 40, ... 640, 1280 ms: about 2.5 s in all
  auto c = make_client(cfg);
  // The promised id is the one that Allocated or AllocationFailed would carry. With no answer at
  // all, the time-out names the first request instead, as checked below.
  auto promised = c.allocate(driver.now());
  ASSERT_TRUE(promised);
  const auto started = Clock::now();
  std::optional<TransactionId> timed_out;
  ASSERT_TRUE(driver.run(c, 10s, [&](const TurnEvent& e) {
    if (const auto* t = std::get_if<event::TimedOut>(&e)) timed_out = t->id;
    return timed_out.has_value();
  }));
  // The seven waits add up to 20 + 40 + 80 + 160 + 320 + 640 + 1280 = 2540 ms, which leaves 40 ms
  // of slack, since started is read after the first send.
  EXPECT_GE(Clock::now() - started, 2500ms);
  auto first_request = *promised;  // the first request's id is one below the promised one
  first_request.bytes[11] = static_cast<std::uint8_t>(first_request.bytes[11] - 1);
  EXPECT_EQ(*timed_out, first_request);
  // No deadline may remain once the only transaction is gone.
  EXPECT_FALSE(c.poll_timeout());
}

}  // namespace
}  // namespace zelko::turn::itest

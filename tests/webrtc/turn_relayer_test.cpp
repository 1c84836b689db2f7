// The TURN relayer, sans-I/O, against a scripted TURN server: which URLs make
// clients, when gathering completes, held datagrams and permissions, routing of
// server datagrams, credential rotation and reset.
#include "webrtc/transport/turn_relayer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "runtime_fake.hpp"
#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

namespace zelko::webrtc::transport::turn_relayer_test {
namespace {

namespace stun = wire::stun;
using namespace std::chrono_literals;
using runtime_test::count_of;
using runtime_test::FakeRuntime;
using runtime_test::logged;
using runtime_test::run_now;
using Bytes = std::vector<std::uint8_t>;

// For well-formed literals only, because the parse result is dereferenced without a check.
SocketAddr sa(const char* t) { return *SocketAddr::parse(t); }
constexpr const char* kRealm = "zelko.test";

// Answers what the relayer sends, as a TURN server with long-term credentials would.
struct ScriptedServer {
  // Looked up with at(), which throws for a socket not listed, so each socket whose Allocate is to
  // succeed needs an entry.
  std::map<std::string, SocketAddr> relayed_for;  // local socket text -> relayed address
  bool refuse_allocation = false;
  std::string silent_for;  // a local socket whose requests go unanswered
  bool refuse_permission = false;
  // Silence holds back the answers only: requests are still recorded in `seen`, so count() works
  // on unanswered ones.
  bool silent = false;
  std::vector<stun::Message> seen;

  std::optional<wire::StampedDatagram> answer(const wire::StampedDatagram& req) {
    auto m = stun::Message::decode(req.payload);
    if (!m) return std::nullopt;  // ChannelData
    seen.push_back(*m);
    if (silent || req.transport.local_addr.to_string() == silent_for ||
        m->message_class() != stun::MessageClass::Request)
      return std::nullopt;
    Bytes reply;
    // Only the presence of the attribute is looked at, not its value. A test can't get a wrong
    // password refused this way and has to set refuse_allocation.
    bool authed = m->has(stun::attr::kMessageIntegrity);
    auto method = static_cast<stun::Method>(m->method());
    // The challenge comes before the refusal, so even an allocation that is to be refused gets its
    // 401 first and its 403 on the authenticated retry.
    if (method == stun::Method::Allocate && !authed) {
      reply = *stun::MessageBuilder({m->method(), stun::MessageClass::ErrorResponse}, m->transaction_id())
                   .add_error_code(401, "Unauthorized")
                   .add_realm(kRealm)
                   .add_nonce("n1")
                   .build();
    } else if ((method == stun::Method::Allocate && refuse_allocation) ||
               (method == stun::Method::CreatePermission && refuse_permission)) {
      reply = *stun::MessageBuilder({m->method(), stun::MessageClass::ErrorResponse}, m->transaction_id())
                   .add_error_code(403, "Forbidden")
                   .build();
    } else if (method == stun::Method::Allocate) {
      reply = *stun::MessageBuilder({m->method(), stun::MessageClass::SuccessResponse}, m->transaction_id())
                   .add_xor_address(stun::attr::kXorRelayedAddress,
                                    relayed_for.at(req.transport.local_addr.to_string()))
                   .add_xor_address(stun::attr::kXorMappedAddress, req.transport.local_addr)
                   .add_lifetime(600)
                   .build();
    } else {
      stun::MessageBuilder b({m->method(), stun::MessageClass::SuccessResponse}, m->transaction_id());
      // A Refresh gets back the lifetime it asked for, so a release asking for 0 is granted 0.
      // Without that attribute the answer is 600.
      if (method == stun::Method::Refresh) b.add_lifetime(stun::get_lifetime(*m).value_or(600));
      reply = *b.build();
    }
    wire::StampedDatagram d;
    // The addresses aren't swapped: they are given as the relayer's side sees them, its own socket
    // as local and the server as peer. The time is left for the caller to set.
    d.transport = {req.transport.local_addr, req.transport.peer_addr, wire::TransportProtocol::Udp,
                   std::nullopt};
    d.payload = std::move(reply);
    return d;
  }

  // Retransmissions count as well, since each one that reaches the server is recorded; indications
  // don't.
  std::size_t count(stun::Method method) const {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const stun::Message& m) {
      return m.method() == static_cast<std::uint16_t>(method) &&
             m.message_class() == stun::MessageClass::Request;
    }));
  }
};

struct Fixture {
  std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>();
  ScriptedServer server;
  // Shared with the relayer through make(), so that a test can compare the counter with the log.
  std::shared_ptr<TurnTimeouts> timeouts = std::make_shared<TurnTimeouts>(0);
  std::unique_ptr<TurnRelayer> relayer;
  std::vector<std::string> candidates;
  int completes = 0;

  Fixture() {
    // One name resolves to both families and the next to the same IPv4 address, so the pair can
    // show both the matching by family and the dropping of duplicates. missing.test is left out on
    // purpose, to fail.
    rt->names["turn.test:3478"] = std::vector<SocketAddr>{sa("[2001:db8::3]:3478"), sa("198.51.100.3:3478")};
    rt->names["alias.test:3478"] = std::vector<SocketAddr>{sa("198.51.100.3:3478")};
    rt->names["other.test:3479"] = std::vector<SocketAddr>{sa("198.51.100.4:3479")};
    server.relayed_for["10.0.0.1:5000"] = sa("198.51.100.3:50000");
    server.relayed_for["10.0.0.2:5001"] = sa("198.51.100.3:50001");
  }

  // Builds the relayer but starts nothing; the test calls gather() itself, after it has set how
  // the server behaves.
  void make(std::vector<const char*> locals, std::vector<std::string> urls, const char* password = "secret") {
    std::vector<SocketAddr> addrs;
    for (auto l : locals) addrs.push_back(sa(l));
    relayer = std::make_unique<TurnRelayer>(addrs, std::vector{RTCIceServer{urls, "user", password}},
                                            RTCIceTransportPolicy::All, std::nullopt, rt,
                                            wire::crypto::default_provider(), timeouts);
  }

  // Everything the relayer sends goes to the scripted server and back, until quiet.
  std::vector<wire::StampedDatagram> exchange() {
    std::vector<wire::StampedDatagram> sent;
    // The cap keeps a relayer that always has more to send from hanging the test.
    for (int round = 0; round < 20; ++round) {
      bool any = false;
      // An answer is handled before the next poll, so a whole dialogue fits in one round:
      // Allocate, 401, Allocate with credentials, success, and whatever the relayer sends after
      // that.
      while (auto d = relayer->poll_transmit()) {
        any = true;
        sent.push_back(*d);
        if (auto reply = server.answer(*d)) {
          reply->now = rt->clock;
          EXPECT_TRUE(relayer->client_for_datagram(*reply))
              << "the relayer does not claim its server's answer";
          EXPECT_TRUE(relayer->handle_datagram(*reply));
        }
      }
      // Taken before the check for quiet, so events are collected even when there was nothing to
      // send.
      events();
      if (!any) break;
    }
    return sent;
  }
  void events() {
    while (auto e = relayer->handle_event()) {
      if (auto* c = std::get_if<GatherCandidate>(&*e)) {
        candidates.push_back(c->candidate.candidate);
      } else {
        ++completes;
      }
    }
  }
  wire::StampedDatagram to_peer(const char* relayed, const char* peer, std::uint8_t tag) {
    wire::StampedDatagram d;
    d.now = rt->clock;
    d.transport = {sa(relayed), sa(peer), wire::TransportProtocol::Udp, std::nullopt};
    // Eight equal bytes, so a test can tell which datagram it sees from the first one.
    d.payload = Bytes(8, tag);
    return d;
  }
};

TEST(TurnRelayerTest, UnsupportedUrlsMakeNoClientAndGatheringCompletesAtOnce) {
  Fixture f;
  f.make({"10.0.0.1:5000"}, {"turns:turn.test", "turn:turn.test?transport=tcp", "stun:turn.test"});
  std::string out = logged([&] { EXPECT_TRUE(run_now(f.relayer->gather())); });
  // The log shows the URL with its defaults filled in: port 5349 and TCP for turns:, port 3478 for
  // turn:.
  EXPECT_EQ(count_of(out, "Skipping unsupported secure TURN url turns:turn.test:5349?transport=tcp"), 1u)
      << out;
  EXPECT_EQ(count_of(out, "Skipping unsupported non-UDP TURN url turn:turn.test:3478?transport=tcp"), 1u)
      << out;
  EXPECT_EQ(f.relayer->client_count(), 0u);
  f.events();
  // No exchange() was needed: with no client to wait for, the end marker is ready as soon as
  // gather() returns.
  EXPECT_EQ(f.completes, 1);
  EXPECT_EQ(f.relayer->state(), GatherState::Complete);
}

TEST(TurnRelayerTest, OneClientPerSocketAndServerAddressOfTheSocketsFamily) {
  Fixture f;
  f.make({"10.0.0.1:5000", "10.0.0.2:5001", "[2001:db8::1]:5002"},
         {"turn:turn.test", "turn:alias.test", "turn:missing.test"});
  std::string out = logged([&] { EXPECT_TRUE(run_now(f.relayer->gather())); });
  // Both IPv4 sockets towards the IPv4 address, the IPv6 socket towards the IPv6 one; the
  // alias resolving to an address in use adds nothing.
  EXPECT_EQ(f.relayer->client_count(), 3u);
  EXPECT_EQ(count_of(out,
                     "TURN allocation started from 10.0.0.1:5000 to 198.51.100.3:3478 via "
                     "turn:turn.test:3478?transport=udp"),
            1u);
  EXPECT_EQ(count_of(out, "TURN allocation started from [2001:db8::1]:5002 to [2001:db8::3]:3478"), 1u);
  // A name that doesn't resolve costs one log line and leaves the clients of the other URLs alone.
  EXPECT_EQ(count_of(out, "Failed to resolve TURN server missing.test:3478: "), 1u);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // The three allocations have been started but nothing was exchanged, so none is settled.
  EXPECT_EQ(f.relayer->state(), GatherState::Gathering);
  EXPECT_EQ(
      RTCIceServer({{"turn:turn.test"}, "user", "secret"}).debug_text(),
      "RTCIceServer { urls: [\"turn:turn.test\"], username: \"<redacted>\", credential: \"<redacted>\" }");
}

TEST(TurnRelayerTest, TheEndMarkerFollowsTheLastSettlementNotBefore) {
  Fixture f;
  // This name has a single IPv4 address, which gives one client for each socket: two allocations
  // to settle.
  f.make({"10.0.0.1:5000", "10.0.0.2:5001"}, {"turn:alias.test"});
  ASSERT_TRUE(run_now(f.relayer->gather()));
  // The first socket's allocation succeeds while the second one's goes unanswered.
  f.server.silent_for = "10.0.0.2:5001";
  f.exchange();
  EXPECT_EQ(f.completes, 0);  // one allocation is still open
  ASSERT_EQ(f.candidates.size(), 1u);
  EXPECT_TRUE(f.candidates[0].ends_with(" 198.51.100.3 50000 typ relay raddr 10.0.0.1 rport 5000"))
      << f.candidates[0];
  EXPECT_TRUE(f.relayer->is_relay_address(sa("198.51.100.3:50000")));

  // Then the second one is refused, on its next retransmission.
  f.server.silent_for.clear();
  f.server.refuse_allocation = true;
  std::string out = logged([&] {
    // Far enough for the unanswered Allocate to fall due again. handle_timeout() queues the
    // retransmission and exchange() carries it: it has no credentials yet, so the server answers
    // 401, and then 403 to the authenticated one.
    f.rt->clock += 1s;
    ASSERT_TRUE(f.relayer->handle_timeout(f.rt->clock));
    f.exchange();
  });
  EXPECT_EQ(count_of(out, "TURN allocation failed from 10.0.0.2:5001 to 198.51.100.3:3478: "), 1u) << out;
  EXPECT_EQ(f.completes, 1);
  EXPECT_EQ(f.candidates.size(), 1u);

  // A later gathering pass announces the relay again, with a new end marker.
  EXPECT_TRUE(run_now(f.relayer->gather()));
  // Only events are taken, with no exchange: the relay is announced from the allocation already
  // held, and the refused socket adds no candidate.
  f.events();
  EXPECT_EQ(f.candidates.size(), 2u);
  EXPECT_EQ(f.completes, 2);
}

TEST(TurnRelayerTest, AServerThatNeverAnswersSettlesByTimeoutAndCountsEveryTimeout) {
  Fixture f;
  f.make({"10.0.0.1:5000"}, {"turn:alias.test"});
  f.server.silent = true;
  ASSERT_TRUE(run_now(f.relayer->gather()));

  std::string out = logged([&] {
    // At most 200 steps of 100 ms, which is 20 s on the fake clock, and the loop ends as soon as
    // gathering completes. Small steps let each retransmission fall due in its turn.
    for (int i = 0; i < 200 && f.completes == 0; ++i) {
      f.rt->clock += 100ms;
      ASSERT_TRUE(f.relayer->handle_timeout(f.rt->clock));
      f.exchange();
    }
  });
  EXPECT_EQ(f.completes, 1);
  EXPECT_TRUE(f.candidates.empty());
  const auto timeouts = f.timeouts->load();
  EXPECT_GE(timeouts, 1u);
  // One socket has one transaction open at a time here, so each time-out gets a line of its own
  // and the lines must add up to the counter.
  EXPECT_EQ(count_of(out, "TURN transaction timed out: TransactionId(["), timeouts);
}

// Allocations from four sockets time out together: one line tells them all,
// and every later time-out is told too, in a line a second at most.
TEST(TurnRelayerTest, TimeOutsTogetherAreOneLineAndNoneGoesUntold) {
  Fixture f;
  // The last two sockets have no relayed address in the scripted server, which does no harm while
  // it is silent. The four Allocates start at the same clock time and therefore time out in the
  // same step.
  f.make({"10.0.0.1:5000", "10.0.0.2:5001", "10.0.0.3:5002", "10.0.0.4:5003"}, {"turn:alias.test"});
  f.server.silent = true;
  ASSERT_TRUE(run_now(f.relayer->gather()));
  std::string out = logged([&] {
    for (int i = 0; i < 200 && f.completes == 0; ++i) {
      f.rt->clock += 100ms;
      ASSERT_TRUE(f.relayer->handle_timeout(f.rt->clock));
      f.exchange();
    }
  });
  EXPECT_EQ(f.completes, 1);
  ASSERT_EQ(f.timeouts->load(), 4u);
  // This text also begins the plural line, so a count of 1 shows that no single time-out was told
  // besides it.
  EXPECT_EQ(count_of(out, "TURN transaction"), 1u) << out;
  EXPECT_EQ(count_of(out, "TURN transactions timed out: TransactionId(["), 1u) << out;
  // The line names one transaction and counts the others: 1 + 3 makes the four in the counter.
  EXPECT_NE(out.find("]) and 3 more"), std::string::npos) << out;
}

// A fixture whose one allocation is already granted. The relayed address is set before gathering,
// because the server reads it when it answers the Allocate.
struct Allocated : Fixture {
  Allocated(const char* relayed = "198.51.100.3:50000") {
    server.relayed_for["10.0.0.1:5000"] = sa(relayed);
    make({"10.0.0.1:5000"}, {"turn:alias.test"});
    EXPECT_TRUE(run_now(relayer->gather()));
    exchange();
    EXPECT_EQ(completes, 1);
  }
};

TEST(TurnRelayerTest, DatagramsWaitForTheirPermissionSixtyFourAtMostThenGoInOrder) {
  Allocated f;
  const char* relayed = "198.51.100.3:50000";
  // Hold the server's answer to the CreatePermission back until all are queued.
  f.server.silent = true;
  // All 65 go to the same peer and so wait for the same permission; the tags 1 to 65 record their
  // order.
  for (int i = 1; i <= 65; ++i)
    ASSERT_TRUE(f.relayer->send_via_relay(f.to_peer(relayed, "10.9.9.9:7000", i)));
  auto sent = f.exchange();
  EXPECT_EQ(f.server.count(stun::Method::CreatePermission), 1u);  // one request for the whole run
  ASSERT_EQ(sent.size(), 1u);
  f.server.silent = false;
  // Giving the recorded request to the server again, now that it answers, yields the late grant
  // for the transaction still open.
  auto reply = f.server.answer(sent[0]);
  ASSERT_TRUE(f.relayer->handle_datagram(*reply));
  f.events();
  sent = f.exchange();
  std::vector<int> tags;
  for (auto& d : sent) {
    auto m = stun::Message::decode(d.payload);
    // Other requests may go out along with the held datagrams, so only Send messages are looked
    // at.
    if (!m || m->method() != static_cast<std::uint16_t>(stun::Method::Send)) continue;
    auto data = m->find(stun::attr::kData);
    ASSERT_TRUE(data);
    tags.push_back((*data)[0]);
  }
  // 65 datagrams for 64 places: the oldest, tag 1, gives way, which leaves 2 to 65.
  ASSERT_EQ(tags.size(), 64u);  // the 65th pushed the first out
  EXPECT_EQ(tags.front(), 2);
  EXPECT_EQ(tags.back(), 65);
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
}

TEST(TurnRelayerTest, AFailedPermissionDropsWhatWasHeldAndAPrivatePeerIsNeverAskedFromAPublicRelay) {
  Allocated f;
  f.server.refuse_permission = true;
  ASSERT_TRUE(f.relayer->send_via_relay(f.to_peer("198.51.100.3:50000", "10.9.9.9:7000", 1)));
  std::string out = logged([&] { f.exchange(); });
  EXPECT_EQ(count_of(out, "TURN permission request failed: "), 1u);
  f.server.refuse_permission = false;
  // A refusal isn't remembered against the peer: the next datagram asks again, which makes two
  // requests in all.
  ASSERT_TRUE(f.relayer->send_via_relay(f.to_peer("198.51.100.3:50000", "10.9.9.9:7000", 2)));
  auto sent = f.exchange();
  int sends = 0;
  for (auto& d : sent) {
    auto m = stun::Message::decode(d.payload);
    if (m && m->method() == static_cast<std::uint16_t>(stun::Method::Send)) {
      ++sends;
      EXPECT_EQ((*m->find(stun::attr::kData))[0], 2);  // the first datagram is gone for good
    }
  }
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(f.server.count(stun::Method::CreatePermission), 2u);

  // The relay has to count as public for this part. From the default relayed address the relayer
  // did ask for a private peer, as the requests above show.
  Allocated pub("81.4.5.6:50000");
  out = logged([&] {
    // The datagram is dropped with a log line but the call succeeds; an error is kept for a local
    // address that isn't a relay.
    EXPECT_TRUE(pub.relayer->send_via_relay(pub.to_peer("81.4.5.6:50000", "192.168.1.2:7000", 1)));
  });
  EXPECT_EQ(
      count_of(out, "no TURN permission toward 192.168.1.2:7000 (unreachable from relay 81.4.5.6:50000)"),
      1u);
  pub.exchange();
  EXPECT_EQ(pub.server.count(stun::Method::CreatePermission), 0u);

  // The right host with another port: a relay is found by its whole address, so port 1 doesn't
  // match port 50000.
  auto unknown = pub.relayer->send_via_relay(pub.to_peer("81.4.5.6:1", "8.8.4.4:7000", 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown relay local address 81.4.5.6:1 for outbound packet");
}

TEST(TurnRelayerTest, ServerDatagramsAreClaimedOnlyFromTheServerAddress) {
  Allocated f;
  auto datagram = [&](const char* from, Bytes payload) {
    wire::StampedDatagram d;
    d.transport = {sa("10.0.0.1:5000"), sa(from), wire::TransportProtocol::Udp, std::nullopt};
    d.payload = std::move(payload);
    return d;
  };
  // Channel 0x4000 with a length of 2 and two bytes of data: complete, so nothing but its source
  // can decide.
  Bytes channel_data = {0x40, 0x00, 0x00, 0x02, 0xaa, 0xbb};
  Bytes indication = *stun::MessageBuilder({stun::Method::Data, stun::MessageClass::Indication},
                                           stun::TransactionId::random())
                          .build();
  Bytes request = *stun::MessageBuilder(stun::kBindingRequest, stun::TransactionId::random()).build();
  struct Case {
    const char* name;
    const char* from;
    Bytes payload;
    bool claimed;
  };
  // The last two rows come from the right address but have the wrong shape: one announces 9 bytes
  // and holds 1, the other starts with 0x80, whose top bits 10 fit neither STUN nor ChannelData.
  std::vector<Case> cases = {
      {"ChannelData from the server", "198.51.100.3:3478", channel_data, true},
      {"ChannelData from the server as IPv4-mapped IPv6", "[::ffff:198.51.100.3]:3478", channel_data, true},
      {"ChannelData from another host on the server's port", "198.51.100.77:3478", channel_data, false},
      {"ChannelData from the server's host on another port", "198.51.100.3:9999", channel_data, false},
      {"an indication from the server", "198.51.100.3:3478", indication, true},
      {"a STUN request from the server", "198.51.100.3:3478", request, false},
      {"a ChannelData length past the end", "198.51.100.3:3478", {0x40, 0x00, 0x00, 0x09, 0xaa}, false},
      {"media", "198.51.100.3:3478", {0x80, 0x60, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.relayer->client_for_datagram(datagram(c.from, c.payload)).has_value(), c.claimed) << c.name;

  // A response carrying an open transaction's id, but from someone else, is not the server's.
  f.server.silent = true;
  // The unanswered permission request leaves a transaction open, whose id the forged answer then
  // copies.
  ASSERT_TRUE(f.relayer->send_via_relay(f.to_peer("198.51.100.3:50000", "10.9.9.9:7000", 1)));
  auto sent = f.exchange();
  ASSERT_EQ(sent.size(), 1u);
  auto m = *stun::Message::decode(sent[0].payload);
  Bytes forged =
      *stun::MessageBuilder({m.method(), stun::MessageClass::SuccessResponse}, m.transaction_id()).build();
  // Asking who a datagram belongs to doesn't use up the transaction, so the same answer can be
  // tried from both addresses.
  EXPECT_FALSE(f.relayer->client_for_datagram(datagram("203.0.113.66:3478", forged)));
  EXPECT_TRUE(f.relayer->client_for_datagram(datagram("198.51.100.3:3478", forged)));
}

// A server slower than the retransmission time answers the first Allocate twice.
// The second answer comes when no transaction waits for it, before the relay
// exists: left unclaimed it would reach the ICE agent on a socket that has no
// local candidate under a relay-only policy.
TEST(TurnRelayerTest, LateAnswersToRetransmittedRequestsStayWithTheirClient) {
  Fixture f;
  f.make({"10.0.0.1:5000"}, {"turn:alias.test"});
  ASSERT_TRUE(run_now(f.relayer->gather()));
  auto first = f.relayer->poll_transmit();
  ASSERT_TRUE(first);
  // Long enough for the first retransmission but short of a time-out, so the transaction is still
  // open.
  f.rt->clock += 250ms;
  ASSERT_TRUE(f.relayer->handle_timeout(f.rt->clock));
  auto again = f.relayer->poll_transmit();
  ASSERT_TRUE(again);
  // The same id shows that this is the first request sent again and not a new Allocate, so either
  // answer would fit it.
  ASSERT_EQ(stun::Message::decode(again->payload)->transaction_id(),
            stun::Message::decode(first->payload)->transaction_id());

  auto challenge = f.server.answer(*first);
  auto repeated_challenge = f.server.answer(*again);
  challenge->now = repeated_challenge->now = f.rt->clock;
  // The first 401 closes the transaction, and the repeated one then finds none waiting.
  ASSERT_TRUE(f.relayer->handle_datagram(*challenge));
  std::string out = logged([&] {
    EXPECT_TRUE(f.relayer->client_for_datagram(*repeated_challenge)) << "the repeated 401";
    EXPECT_TRUE(f.relayer->handle_datagram(*repeated_challenge));
  });
  // A late answer is taken and logged, and handling it still counts as success, so the Driver sees
  // no error.
  EXPECT_EQ(count_of(out, "no transaction for "), 1u) << out;

  // The authenticated Allocate goes on as if nothing came, and its own repeated
  // answer after the relay exists is claimed as well.
  auto authenticated = f.relayer->poll_transmit();
  ASSERT_TRUE(authenticated);
  auto success = f.server.answer(*authenticated);
  success->now = f.rt->clock;
  ASSERT_TRUE(f.relayer->handle_datagram(*success));
  f.exchange();
  ASSERT_EQ(f.candidates.size(), 1u);
  EXPECT_EQ(f.completes, 1);
  EXPECT_TRUE(f.relayer->client_for_datagram(*success));
  // The same success once more must not announce the relay a second time.
  ASSERT_TRUE(f.relayer->handle_datagram(*success));
  f.events();
  EXPECT_EQ(f.candidates.size(), 1u);

  // An unclaimed Binding answer from the same server may be the STUN gatherer's
  // or the ICE agent's; only a TURN method marks an answer as the client's.
  auto reply_from = [&](const char* from, stun::Method method) {
    wire::StampedDatagram d = *success;
    d.transport.peer_addr = sa(from);
    d.payload =
        *stun::MessageBuilder({method, stun::MessageClass::SuccessResponse}, stun::TransactionId::random())
             .build();
    return d;
  };
  EXPECT_FALSE(f.relayer->client_for_datagram(reply_from("198.51.100.3:3478", stun::Method::Binding)));
  EXPECT_FALSE(f.relayer->client_for_datagram(reply_from("198.51.100.77:3478", stun::Method::Refresh)));
  for (auto method : {stun::Method::Refresh, stun::Method::CreatePermission, stun::Method::ChannelBind})
    EXPECT_TRUE(f.relayer->client_for_datagram(reply_from("198.51.100.3:3478", method)))
        << static_cast<int>(method);
}

TEST(TurnRelayerTest, SameUrlsRotateCredentialsInPlaceAndOtherChangesStartOver) {
  Allocated f;
  // The same URL written out in full counts as the same list.
  std::string out = logged([&] {
    // The URLs are compared after their defaults are filled in, so only the password differs here
    // and the allocation can stay.
    EXPECT_TRUE(f.relayer->update_configuration(
        {RTCIceServer{{"turn:alias.test:3478?transport=udp"}, "user", "new"}}, RTCIceTransportPolicy::All));
  });
  EXPECT_EQ(count_of(out,
                     "TURN credentials rotated for 10.0.0.1:5000 via turn:alias.test:3478?transport=udp, "
                     "allocation kept"),
            1u)
      << out;
  EXPECT_EQ(out.find("new"), std::string::npos);
  EXPECT_TRUE(f.relayer->is_relay_address(sa("198.51.100.3:50000")));
  f.exchange();
  // The clock hasn't moved, so this Refresh comes from the rotation and not from the allocation's
  // own schedule.
  EXPECT_GE(f.server.count(stun::Method::Refresh), 1u);
  EXPECT_TRUE(f.relayer->take_releases().empty());

  // Another URL: every allocation is released and gathering starts afresh.
  ASSERT_TRUE(f.relayer->send_via_relay(f.to_peer("198.51.100.3:50000", "10.9.9.9:7000", 1)));
  EXPECT_TRUE(f.relayer->update_configuration({RTCIceServer{{"turn:other.test:3479"}, "user", "secret"}},
                                              RTCIceTransportPolicy::All));
  EXPECT_EQ(f.relayer->client_count(), 0u);
  // Idle and not Gathering: nothing starts again until gather() is called.
  EXPECT_EQ(f.relayer->state(), GatherState::Idle);
  EXPECT_FALSE(f.relayer->is_relay_address(sa("198.51.100.3:50000")));
  EXPECT_FALSE(f.relayer->poll_transmit());  // the held datagram went with the reset
  auto releases = f.relayer->take_releases();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].local_addr(), sa("10.0.0.1:5000"));
  EXPECT_EQ(releases[0].server_addr(), sa("198.51.100.3:3478"));
  // Counted from the reset, on the clock of the runtime.
  EXPECT_EQ(releases[0].deadline(), f.rt->clock + 30s);

  // The release is done once the server accepts the lifetime-0 refresh.
  EXPECT_FALSE(releases[0].poll_done(f.rt->clock));
  // Counts the datagrams taken out, which must agree with the number the release itself reports.
  std::uint32_t polled = 0;
  while (auto d = releases[0].poll_transmit()) {
    ++polled;
    if (auto reply = f.server.answer(*d)) releases[0].handle_read(*reply);
  }
  EXPECT_EQ(releases[0].sends(), polled);
  // The clock stands still, so it's the server's answer that ends the release and not the
  // deadline.
  EXPECT_TRUE(releases[0].poll_done(f.rt->clock));
  EXPECT_FALSE(releases[0].holds_relay());
}

TEST(TurnRelayerTest, RemovingAClientWithoutAnAllocationKeepsNoRelease) {
  Fixture f;
  f.make({"10.0.0.1:5000"}, {"turn:alias.test"});
  f.server.silent = true;
  ASSERT_TRUE(run_now(f.relayer->gather()));
  // A client is named by its socket and its server address. Its Allocate was not answered, so
  // there is nothing on the server to give back.
  f.relayer->remove_client({sa("10.0.0.1:5000"), sa("198.51.100.3:3478")}, true);
  EXPECT_EQ(f.relayer->client_count(), 0u);
  EXPECT_TRUE(f.relayer->take_releases().empty());
}

TEST(TurnRelayerTest, DroppingTheLastPendingClientCompletesGathering) {
  Fixture f;
  f.make({"10.0.0.1:5000"}, {"turn:alias.test"});
  f.server.silent = true;
  ASSERT_TRUE(run_now(f.relayer->gather()));
  // The dropped client held the last open allocation. Unless dropping it counted as settling, the
  // end marker would have nothing left to set it off.
  EXPECT_TRUE(f.relayer->drop_client({sa("10.0.0.1:5000"), sa("198.51.100.3:3478")}));
  f.events();
  EXPECT_EQ(f.completes, 1);
}

// A relayed address nobody can send to is no candidate: one WARN names the
// server and the address, the allocation is given back and gathering ends.
TEST(TurnRelayerTest, AnImpossibleRelayedAddressGivesNoCandidateAndOneWarning) {
  struct Case {
    const char* local;
    const char* url;
    const char* server;
    const char* relayed;
  };
  // The rows cover the unspecified address with and without a port, a good address with port 0,
  // broadcast and multicast, and for IPv6 the unspecified address and multicast.
  for (const auto& c : std::vector<Case>{
           {"10.0.0.1:5000", "turn:alias.test", "198.51.100.3:3478", "0.0.0.0:0"},
           {"10.0.0.1:5000", "turn:alias.test", "198.51.100.3:3478", "0.0.0.0:50000"},
           {"10.0.0.1:5000", "turn:alias.test", "198.51.100.3:3478", "198.51.100.3:0"},
           {"10.0.0.1:5000", "turn:alias.test", "198.51.100.3:3478", "255.255.255.255:50000"},
           {"10.0.0.1:5000", "turn:alias.test", "198.51.100.3:3478", "224.0.0.1:50000"},
           {"[2001:db8::1]:5000", "turn:turn.test", "[2001:db8::3]:3478", "[::]:50000"},
           {"[2001:db8::1]:5000", "turn:turn.test", "[2001:db8::3]:3478", "[ff02::1]:50000"},
       }) {
    Fixture f;
    // Sets the address for this row's own socket; the IPv6 one has no entry in the fixture.
    f.server.relayed_for[c.local] = sa(c.relayed);
    f.make({c.local}, {c.url});
    ASSERT_TRUE(run_now(f.relayer->gather()));
    // The server grants the allocation as usual; it's the relayer that turns the address down when
    // the success arrives.
    std::string out = logged([&] { f.exchange(); });
    // front() is evaluated only when the expectation fails, and then the list isn't empty.
    EXPECT_TRUE(f.candidates.empty()) << c.relayed << ": " << f.candidates.front();
    EXPECT_EQ(f.completes, 1) << c.relayed;
    EXPECT_FALSE(f.relayer->is_relay_address(sa(c.relayed))) << c.relayed;
    // Counted over the whole log, so a second warning with any other text would fail as well.
    EXPECT_EQ(count_of(out, "WARN"), 1u) << out;
    EXPECT_EQ(count_of(out, fmt::format("TURN server {} gave {} the relayed address {}, which no friend can "
                                        "reach; no relay candidate",
                                        c.server, c.local, c.relayed)),
              1u)
        << out;
    // Exactly one Refresh, within the same exchange: the allocation is ended at once instead of
    // being left to run out.
    EXPECT_EQ(f.server.count(stun::Method::Refresh), 1u) << "the allocation is given back: " << c.relayed;

    // A later pass offers nothing either.
    EXPECT_TRUE(run_now(f.relayer->gather()));
    f.events();
    EXPECT_TRUE(f.candidates.empty()) << c.relayed;
  }
}

}  // namespace
}  // namespace zelko::webrtc::transport::turn_relayer_test

// The STUN gatherer, sans-I/O: host candidates, Binding exchanges and their
// schedule, server-reflexive candidates and the Complete marker.
#include "webrtc/transport/stun_gatherer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "runtime_fake.hpp"
#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

namespace zelko::webrtc::transport::stun_gatherer_test {
namespace {

using namespace std::chrono_literals;
using runtime_test::count_of;
using runtime_test::FakeRuntime;
using runtime_test::logged;
using runtime_test::run_now;

SocketAddr sock(const char* t) { return *SocketAddr::parse(t); }

struct Fixture {
  std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>();
  Fixture() {
    rt->names["stun.test:3478"] = std::vector<SocketAddr>{sock("198.51.100.9:3478")};
    rt->names["other.test:3479"] =
        std::vector<SocketAddr>{sock("[2001:db8::9]:3479"), sock("198.51.100.10:3479")};
  }
  StunGatherer make(std::vector<const char*> locals, std::vector<std::string> urls,
                    RTCIceTransportPolicy policy = RTCIceTransportPolicy::All) {
    std::vector<SocketAddr> addrs;
    for (auto l : locals) addrs.push_back(sock(l));
    return StunGatherer(addrs, {RTCIceServer{urls, "user", "pass"}}, policy, rt);
  }
};

// Every pending event: candidate lines, and "Complete" for the marker.
std::vector<std::string> drain(StunGatherer& g) {
  std::vector<std::string> out;
  while (auto e = g.poll_event()) {
    if (auto* c = std::get_if<GatherCandidate>(&*e)) {
      out.push_back(c->candidate.candidate);
    } else {
      out.push_back("Complete");
    }
  }
  return out;
}

std::vector<wire::StampedDatagram> sent(StunGatherer& g) {
  std::vector<wire::StampedDatagram> out;
  while (auto d = g.poll_transmit()) out.push_back(std::move(*d));
  return out;
}

std::vector<std::uint8_t> success_for(const wire::StampedDatagram& request, const SocketAddr& mapped) {
  auto m = *wire::stun::Message::decode(request.payload);
  return *wire::stun::MessageBuilder(wire::stun::kBindingSuccess, m.transaction_id())
              .add_xor_address(wire::stun::attr::kXorMappedAddress, mapped)
              .build();
}

wire::StampedDatagram reply(const wire::StampedDatagram& request, std::vector<std::uint8_t> payload) {
  wire::StampedDatagram d;
  d.now = request.now;
  d.transport.local_addr = request.transport.local_addr;
  d.transport.peer_addr = request.transport.peer_addr;
  d.payload = std::move(payload);
  return d;
}

bool ends_with(const std::string& s, std::string_view tail) { return s.ends_with(tail); }

TEST(StunGathererTest, WithoutStunUrlsHostCandidatesThenCompleteAtOnce) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000", "[2001:db8::1]:5001"}, {"turn:turn.test"});
  EXPECT_TRUE(run_now(g.gather()));
  auto events = drain(g);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].starts_with("candidate:")) << events[0];
  EXPECT_TRUE(ends_with(events[0], " 1 udp 2130706431 10.0.0.1 5000 typ host")) << events[0];
  EXPECT_TRUE(ends_with(events[1], " 1 udp 2130706431 2001:db8::1 5001 typ host")) << events[1];
  EXPECT_EQ(events[2], "Complete");
  EXPECT_EQ(g.state(), GatherState::Complete);
  EXPECT_TRUE(f.rt->lookups.empty());  // a TURN URL is the relayer's
}

// A socket left on the unspecified address gets no host candidate (no peer can
// send to 0.0.0.0 or ::), but it still asks the STUN server for its mapping.
TEST(StunGathererTest, AnUnspecifiedLocalAddressGivesNoHostCandidateButStillAsksForItsMapping) {
  struct Row {
    std::vector<const char*> locals;
    std::vector<std::string> hosts;  // the host candidates' tails, in order
    std::size_t requests;
  };
  const Row rows[] = {
      {{"0.0.0.0:5000"}, {}, 1},
      {{"[::]:5001"}, {}, 0},  // no IPv6 STUN server in the list
      {{"0.0.0.0:5000", "10.0.0.1:5002", "[::]:5001"}, {" 10.0.0.1 5002 typ host"}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "row " << (&row - rows));
    Fixture f;
    auto g = f.make(row.locals, {"stun:stun.test"});
    std::string out = logged([&] { EXPECT_TRUE(run_now(g.gather())); });
    std::vector<std::string> hosts;
    for (const auto& e : drain(g)) {
      EXPECT_EQ(e.find("0.0.0.0"), std::string::npos) << e;
      EXPECT_EQ(e.find(" :: "), std::string::npos) << e;
      if (e.ends_with("typ host")) hosts.push_back(e.substr(e.find(' ', e.find("udp ") + 4)));
    }
    EXPECT_EQ(hosts, row.hosts) << row.locals.size();
    for (auto* local : row.locals) {
      bool unspecified =
          std::string_view(local).starts_with("0.0.0.0") || std::string_view(local).starts_with("[::]");
      EXPECT_EQ(count_of(out, fmt::format("No host candidate for {}: it is bound to the unspecified address",
                                          local)),
                unspecified ? 1u : 0u)
          << out;
    }
    auto requests = sent(g);
    EXPECT_EQ(requests.size(), row.requests);
    if (row.requests == 0) continue;
    // The unspecified socket's mapping becomes a server-reflexive candidate.
    auto from_any = std::find_if(requests.begin(), requests.end(), [](const auto& d) {
      return d.transport.local_addr == sock("0.0.0.0:5000");
    });
    ASSERT_NE(from_any, requests.end());
    ASSERT_TRUE(g.handle_datagram(reply(*from_any, success_for(*from_any, sock("203.0.113.50:40000")))));
    auto events = drain(g);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(ends_with(events[0], " 203.0.113.50 40000 typ srflx raddr 0.0.0.0 rport 5000")) << events[0];
  }
}

TEST(StunGathererTest, RelayOnlyPolicyQueuesOnlyComplete) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000"}, {"stun:stun.test"}, RTCIceTransportPolicy::Relay);
  EXPECT_TRUE(run_now(g.gather()));
  EXPECT_EQ(drain(g), std::vector<std::string>{"Complete"});
  EXPECT_TRUE(sent(g).empty());
}

TEST(StunGathererTest, UrlsAreSkippedByKindAndEachSocketAsksOnlyServersOfItsFamily) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000", "[2001:db8::1]:5001"},
                  {"stun:stun.test?transport=udp", "stun:other.test:3479", "stuns:stun.test",
                   "stun:", "bogus", "stun:unknown.test"});
  std::string out = logged([&] { EXPECT_TRUE(run_now(g.gather())); });
  EXPECT_EQ(count_of(out, "Skipping unsupported secure STUN url stuns:stun.test"), 1u);
  EXPECT_EQ(count_of(out, "Skipping malformed STUN url stun:: invalid hostname"), 1u) << out;
  EXPECT_EQ(count_of(out, "bogus"), 0u);  // not a STUN URL: skipped without a word
  EXPECT_EQ(count_of(out, "Failed to resolve STUN server unknown.test:3478: "), 1u);
  EXPECT_EQ(count_of(out, "STUN server 198.51.100.9:3478 selected for 10.0.0.1:5000"), 1u);

  // The IPv4 socket asks both servers; the IPv6 socket only the one with an IPv6 address.
  auto out_dgrams = sent(g);
  std::set<std::string> pairs;
  std::set<std::string> tids;
  for (auto& d : out_dgrams) {
    pairs.insert(d.transport.local_addr.to_string() + ">" + d.transport.peer_addr.to_string());
    EXPECT_EQ(d.payload.size(), 20u);  // a Binding request without attributes
    EXPECT_EQ(d.payload[0], 0x00);
    EXPECT_EQ(d.payload[1], 0x01);
    tids.insert(wire::stun::Message::decode(d.payload)->transaction_id().debug_text());
  }
  EXPECT_EQ(pairs,
            (std::set<std::string>{"10.0.0.1:5000>198.51.100.9:3478", "10.0.0.1:5000>198.51.100.10:3479",
                                   "[2001:db8::1]:5001>[2001:db8::9]:3479"}));
  EXPECT_EQ(tids.size(), 3u);
  EXPECT_EQ(g.state(), GatherState::Gathering);
}

TEST(StunGathererTest, AResponseGivesAServerReflexiveCandidateBeforeComplete) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000"}, {"stun:stun.test"});
  ASSERT_TRUE(run_now(g.gather()));
  drain(g);  // the host candidate
  auto req = sent(g);
  ASSERT_EQ(req.size(), 1u);

  auto stranger = reply(req[0], success_for(req[0], sock("203.0.113.50:40000")));
  stranger.transport.peer_addr = sock("198.51.100.99:3478");
  EXPECT_FALSE(g.owns_datagram(stranger));

  auto answer = reply(req[0], success_for(req[0], sock("203.0.113.50:40000")));
  ASSERT_TRUE(g.owns_datagram(answer));
  EXPECT_TRUE(g.handle_datagram(answer));
  auto events = drain(g);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(ends_with(events[0], " 203.0.113.50 40000 typ srflx raddr 10.0.0.1 rport 5000")) << events[0];
  EXPECT_EQ(events[1], "Complete");
  EXPECT_TRUE(g.owns_datagram(answer));  // over, but a repeated copy is still the gatherer's
  EXPECT_FALSE(g.poll_timeout());
}

// A mapped address nobody can send to is no candidate: one WARN names the
// server and the address, and the pass still ends.
TEST(StunGathererTest, AnImpossibleMappedAddressGivesNoCandidateAndOneWarning) {
  struct Case {
    const char* local;
    const char* url;
    const char* mapped;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.1:5000", "stun:stun.test", "0.0.0.0:0"},
           {"10.0.0.1:5000", "stun:stun.test", "0.0.0.0:40000"},
           {"10.0.0.1:5000", "stun:stun.test", "203.0.113.50:0"},
           {"10.0.0.1:5000", "stun:stun.test", "255.255.255.255:40000"},
           {"10.0.0.1:5000", "stun:stun.test", "224.0.0.1:40000"},
           {"[2001:db8::1]:5001", "stun:other.test:3479", "[::]:40000"},
           {"[2001:db8::1]:5001", "stun:other.test:3479", "[ff02::1]:40000"},
       }) {
    Fixture f;
    auto g = f.make({c.local}, {c.url});
    ASSERT_TRUE(run_now(g.gather()));
    drain(g);  // the host candidate
    auto req = sent(g);
    ASSERT_EQ(req.size(), 1u) << c.mapped;
    const std::string server = req[0].transport.peer_addr.to_string();
    std::vector<std::string> events;
    std::string out = logged([&] {
      EXPECT_TRUE(g.handle_datagram(reply(req[0], success_for(req[0], sock(c.mapped)))));
      events = drain(g);
    });
    EXPECT_EQ(events, std::vector<std::string>{"Complete"}) << c.mapped;
    EXPECT_EQ(count_of(out, "WARN"), 1u) << out;
    EXPECT_EQ(count_of(out, fmt::format("STUN server {} gave {} the mapped address {}, which no friend can "
                                        "reach; no server-reflexive candidate",
                                        server, c.local, c.mapped)),
              1u)
        << out;
  }
}

// The clock advances in 100 us steps, not to the deadlines the gatherer
// announces. The request goes out at once, then again when 300 ms, then
// 300 ms x (resends made + 1), have passed: 8 copies at 0, 0.3, 0.9, 1.8,
// 3.0, 4.5, 6.3 and 8.4 s, and the time-out at 10.8 s. A deadline passes only
// strictly after it (one step later here) and the next wait counts from
// there, so the k-th resend comes k steps after its nominal instant.
TEST(StunGathererTest, AnUnansweredRequestIsSentEightTimesThenTimesOut) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000"}, {"stun:stun.test"});
  const Instant start = f.rt->clock;
  ASSERT_TRUE(run_now(g.gather()));
  drain(g);
  constexpr auto kStep = std::chrono::microseconds(100);
  const auto us = [&](Instant t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start).count();
  };
  std::vector<std::int64_t> sent_at;
  std::optional<std::int64_t> ended_at;
  std::optional<std::vector<std::uint8_t>> first;
  std::string out = logged([&] {
    for (Instant now = start; now <= start + 15s && !ended_at; now += kStep) {
      const auto announced = g.poll_timeout();
      ASSERT_TRUE(g.handle_timeout(now));
      for (const auto& d : sent(g)) {
        if (!first) first = d.payload;
        EXPECT_EQ(d.payload, *first);  // a resend repeats the same bytes
        if (now != start) {
          EXPECT_EQ(us(announced.value_or(start)) + kStep.count(), us(now))
              << "not just past the announced deadline";
        }
        sent_at.push_back(us(now));
      }
      if (!drain(g).empty()) ended_at = us(now);
    }
  });
  const std::int64_t nominal_ms[] = {0, 300, 900, 1800, 3000, 4500, 6300, 8400};
  ASSERT_EQ(sent_at.size(), std::size(nominal_ms));
  for (std::size_t k = 0; k < std::size(nominal_ms); ++k)
    EXPECT_EQ(sent_at[k], nominal_ms[k] * 1000 + static_cast<std::int64_t>(k) * kStep.count())
        << "copy " << k;
  EXPECT_EQ(ended_at, 10800 * 1000 + 8 * kStep.count());
  EXPECT_EQ(count_of(out,
                     "STUN binding request from 10.0.0.1:5000 to 198.51.100.9:3478 timed out; no "
                     "server-reflexive candidate for that local address"),
            1u);
  EXPECT_EQ(g.state(), GatherState::Complete);
  EXPECT_FALSE(g.poll_timeout());
}

// A pass whose servers never answer says so once, with how many, when it ends;
// a server that answered is not among them.
TEST(StunGathererTest, TimeOutsOfAPassAreOneLineWhenItCompletes) {
  Fixture f;
  std::vector<std::string> urls{"stun:stun.test"};
  for (int i = 1; i <= 4; ++i) {
    const std::string name = fmt::format("s{}.test:3478", i);
    f.rt->names[name] = std::vector<SocketAddr>{sock(fmt::format("198.51.100.2{}:3478", i).c_str())};
    urls.push_back("stun:" + name.substr(0, name.find(':')));
  }
  auto g = f.make({"10.0.0.1:5000"}, urls);
  ASSERT_TRUE(run_now(g.gather()));
  drain(g);
  for (const auto& d : sent(g)) {
    if (d.transport.peer_addr == sock("198.51.100.9:3478")) {
      ASSERT_TRUE(g.handle_datagram(reply(d, success_for(d, sock("203.0.113.7:40000")))));
    }
  }
  std::vector<std::string> events;
  std::string out = logged([&] {
    for (auto now = f.rt->clock; now <= f.rt->clock + 15s && g.state() != GatherState::Complete;
         now += 10ms) {
      ASSERT_TRUE(g.handle_timeout(now));
      sent(g);
      for (auto& e : drain(g)) events.push_back(e);
    }
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].ends_with("typ srflx raddr 10.0.0.1 rport 5000")) << events[0];
  EXPECT_EQ(events[1], "Complete");
  EXPECT_EQ(count_of(out, "timed out"), 1u) << out;
  EXPECT_EQ(
      count_of(out,
               "STUN binding requests timed out: from 10.0.0.1:5000 to 198.51.100.21:3478 and 3 more; no "
               "server-reflexive candidate from those servers"),
      1u)
      << out;
}

// A server slower than the 300 ms resend answers both copies of a request, or
// answers after the exchange timed out. Those answers carry an id the gatherer
// sent to that server from that socket: they are its own to drop, never the ICE
// agent's to check, and the first answer alone decides the candidates.
TEST(StunGathererTest, LateAndRepeatedAnswersToItsOwnRequestsAreClaimedAndChangeNothing) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000", "10.0.0.2:5002"}, {"stun:stun.test"});
  ASSERT_TRUE(run_now(g.gather()));
  drain(g);  // the host candidates
  auto requests = sent(g);
  ASSERT_EQ(requests.size(), 2u);
  const auto& slow = requests[0];    // answered twice, the resend's answer late
  const auto& silent = requests[1];  // answered only after it timed out
  ASSERT_EQ(slow.transport.local_addr, sock("10.0.0.1:5000"));

  f.rt->clock += 301ms;
  ASSERT_TRUE(g.handle_timeout(f.rt->clock));
  ASSERT_EQ(sent(g).size(), 2u);  // both resent with their own ids
  auto first = reply(slow, success_for(slow, sock("203.0.113.50:40000")));
  first.now = f.rt->clock;
  ASSERT_TRUE(g.handle_datagram(first));
  auto events = drain(g);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(ends_with(events[0], " 203.0.113.50 40000 typ srflx raddr 10.0.0.1 rport 5000")) << events[0];

  // The other exchange runs to its time-out (about 10.8 s after the first copy).
  logged([&] {
    while (auto deadline = g.poll_timeout()) {
      f.rt->clock = *deadline + 1ms;
      ASSERT_TRUE(g.handle_timeout(f.rt->clock));
    }
  });
  sent(g);
  EXPECT_EQ(drain(g), std::vector<std::string>{"Complete"});
  ASSERT_EQ(g.transaction_count(), 0u);

  auto repeated = reply(slow, success_for(slow, sock("203.0.113.51:40001")));  // another mapping
  auto after_timeout = reply(silent, success_for(silent, sock("203.0.113.52:40002")));
  repeated.now = after_timeout.now = f.rt->clock + 2s;
  std::string out = logged([&] {
    for (const auto* late : {&repeated, &after_timeout}) {
      EXPECT_TRUE(g.owns_datagram(*late)) << late->transport.local_addr.to_string();
      EXPECT_TRUE(g.handle_datagram(*late));
    }
  });
  EXPECT_TRUE(drain(g).empty()) << "a late answer makes no candidate and no second Complete";
  EXPECT_TRUE(sent(g).empty());
  EXPECT_FALSE(g.poll_timeout());
  EXPECT_EQ(g.state(), GatherState::Complete);
  EXPECT_EQ(count_of(out, "WARN "), 0u) << out;
  EXPECT_EQ(count_of(out, "ERROR "), 0u) << out;
  EXPECT_EQ(count_of(out, "DEBUG Late or repeated STUN answer from 198.51.100.9:3478 to 10.0.0.1:5000"), 1u)
      << out;

  // Anything else keeps its way to the stack: an id the gatherer never sent, its
  // id from another host or to another socket, its id long after the request.
  auto unknown = reply(
      slow,
      *wire::stun::MessageBuilder(wire::stun::kBindingSuccess, wire::stun::TransactionId::random()).build());
  auto other_host = repeated;
  other_host.transport.peer_addr = sock("198.51.100.99:3478");
  auto other_socket = repeated;
  other_socket.transport.local_addr = sock("10.0.0.2:5002");
  auto much_later = repeated;
  much_later.now += 10min;
  for (const auto* stray : {&unknown, &other_host, &other_socket, &much_later})
    EXPECT_FALSE(g.owns_datagram(*stray))
        << stray->transport.local_addr.to_string() << " from " << stray->transport.peer_addr.to_string();

  // A new pass asks again with a new id; the old id's answer neither ends nor
  // answers the new exchange.
  ASSERT_TRUE(run_now(g.gather()));
  drain(g);
  auto again = sent(g);
  ASSERT_EQ(again.size(), 2u);
  ASSERT_TRUE(g.owns_datagram(repeated));
  ASSERT_TRUE(g.handle_datagram(repeated));
  EXPECT_TRUE(drain(g).empty());
  EXPECT_EQ(g.transaction_count(), 2u);
}

TEST(StunGathererTest, ReconfigureDropsExchangesAndAQueuedComplete) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000"}, {"stun:stun.test"});
  ASSERT_TRUE(run_now(g.gather()));
  EXPECT_EQ(g.transaction_count(), 1u);
  std::string out = logged([&] { g.reconfigure({}, RTCIceTransportPolicy::All); });
  EXPECT_EQ(count_of(out, "timed out"), 0u);
  EXPECT_EQ(g.transaction_count(), 0u);
  EXPECT_TRUE(drain(g).empty());
  EXPECT_TRUE(sent(g).empty());
  EXPECT_EQ(g.state(), GatherState::Idle);

  // A new pass after Complete gathers everything again.
  ASSERT_TRUE(run_now(g.gather()));
  EXPECT_EQ(drain(g).size(), 2u);  // host, Complete
  ASSERT_TRUE(run_now(g.gather()));
  EXPECT_EQ(drain(g).size(), 2u);
}

TEST(StunGathererTest, AFailedSendEndsItsExchangeAndCompletesThePass) {
  Fixture f;
  auto g = f.make({"10.0.0.1:5000"}, {"stun:stun.test"});
  ASSERT_TRUE(run_now(g.gather()));
  drain(g);
  auto req = sent(g);
  ASSERT_EQ(req.size(), 1u);
  g.end_transaction({req[0].transport.local_addr, req[0].transport.peer_addr});
  EXPECT_EQ(drain(g), std::vector<std::string>{"Complete"});
  g.end_transaction(
      {req[0].transport.local_addr, req[0].transport.peer_addr});  // nothing held: nothing happens
  EXPECT_TRUE(drain(g).empty());
}

}  // namespace
}  // namespace zelko::webrtc::transport::stun_gatherer_test

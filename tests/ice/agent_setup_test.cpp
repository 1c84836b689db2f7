// Construction, credentials, candidate admission and the timer rules.
#include <gtest/gtest.h>

#include "ice/agent.hpp"
#include "sim_network.hpp"
#include "wire/stun_attributes.hpp"

namespace zelko::ice {
namespace {

using namespace std::chrono_literals;
using testing::host;

// Every agent call that depends on time takes an Instant, so the tests move time by passing kT0
// plus an offset and never sleep or read a clock.
const Instant kT0{std::chrono::seconds(50)};

// Stands in for the crypto provider to drive the path where entropy runs out. The two hash stubs
// return empty vectors because creation is expected to stop at fill_random.
class FailingRandom final : public wire::crypto::Provider {
 public:
  Result<void> fill_random(std::span<std::uint8_t>) const override { return fail("no entropy"); }
  std::vector<std::uint8_t> hmac_sha1(std::span<const std::uint8_t>,
                                      std::span<const std::uint8_t>) const override {
    return {};
  }
  std::vector<std::uint8_t> md5(std::span<const std::uint8_t>) const override { return {}; }
};

TEST(AgentSetup, ConfigurationErrors) {
  struct Case {
    // Changes a default configuration just enough to break one rule, so the error that comes back
    // can only belong to that rule.
    std::function<void(IceAgentConfig&)> set;
    const char* error;
  } cases[] = {
      {[](auto& c) { c.mdns_host_name = "a.b.local"; },
       "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
      {[](auto& c) { c.mdns_host_name = "hostlocal"; },
       "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
      {[](auto& c) { c.lite = true; }, "lite agents must only use host candidates"},
      {[](auto& c) {
         // The URL itself is well formed. It is refused because host candidates alone are gathered
         // without a STUN or TURN server.
         c.candidate_types = {CandidateType::Host};
         c.urls = {IceUrl::parse("stun:host:1").value()};
       },
       "agent does not need URL with selected candidate types"},
      {[](auto& c) { c.local_ufrag = "ab"; }, "local username fragment is less than 24 bits long"},
      {[](auto& c) { c.local_pwd = "0123456789abcde"; }, "local password is less than 128 bits long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    IceAgentConfig cfg;
    c.set(cfg);
    auto a = IceAgent::create(kT0, cfg, nullptr);
    // Has to be an ASSERT: error() on the next line is only meaningful when creation failed.
    ASSERT_FALSE(a) << c.error;
    EXPECT_EQ(a.error().text(), c.error);
  }
  auto failing = std::make_shared<FailingRandom>();
  // The default configuration supplies no credentials, so create must draw random ones. The
  // provider's failure comes back as an error with the prefix "crypto: " instead of an agent with
  // weak or empty credentials.
  auto a = IceAgent::create(kT0, {}, failing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "crypto: no entropy");
}

TEST(AgentSetup, CredentialsAndNames) {
  IceAgentConfig cfg;
  cfg.mdns_host_name = "host.local";
  auto a = IceAgent::create(kT0, cfg, nullptr).value();
  // Taken by value before the credentials change further down, so creds.ufrag still holds the
  // generated fragment when the first check is decoded.
  auto creds = a->local_credentials();
  EXPECT_EQ(creds.ufrag.size(), 16u);
  EXPECT_EQ(creds.pwd.size(), 32u);
  EXPECT_TRUE(std::all_of(creds.pwd.begin(), creds.pwd.end(), [](char ch) { return std::isalpha(ch); }));
  // The debug text may end up in logs, so the password must not appear in it.
  EXPECT_EQ(creds.debug_text().find(creds.pwd), std::string::npos);
  EXPECT_EQ(a->mdns_name(), "host.local");
  // With no name configured the agent makes one up: 36 characters, the length of a UUID in text
  // form, plus the 6 of ".local".
  EXPECT_EQ(IceAgent::create(kT0, {}, nullptr).value()->mdns_name().size(), 36u + 6u);

  IceAgentConfig lite;
  lite.lite = true;
  lite.candidate_types = {CandidateType::Host};
  // Three characters are exactly 24 bits, so the lower limit is inclusive. Together with the
  // host-only types this makes a lite configuration that is accepted.
  lite.local_ufrag = "abc";
  EXPECT_TRUE(IceAgent::create(kT0, lite, nullptr));

  // New credentials are reported at once and used after the restart; a restart
  // in New queues no event.
  ASSERT_TRUE(a->set_local_credentials("newufrag", "newpassword01234"));
  EXPECT_EQ(a->local_credentials().ufrag, "newufrag");
  a->add_local_candidate(host("10.0.0.1", 1000));
  a->add_remote_candidate(host("10.0.0.2", 2000));
  ASSERT_TRUE(a->set_remote_credentials("rufrag", "rpwd-0123456789abcdef"));
  ASSERT_TRUE(a->handle_timeout(kT0));
  auto check = wire::stun::Message::decode(a->poll_outgoing().value().payload).value();
  // USERNAME is the receiver's fragment, a colon, then the sender's. The sender's half is still
  // the generated one, although local_credentials() already reports "newufrag".
  EXPECT_EQ(wire::stun::get_username(check).value(), "rufrag:" + creds.ufrag);
  ASSERT_TRUE(a->restart(kT0, true));
  EXPECT_FALSE(a->poll_event());
  EXPECT_EQ(a->state(), ConnectionState::New);
  EXPECT_EQ(a->local_credentials().ufrag, "newufrag");
  // The remote candidate and credentials are supplied again after the restart, but the local
  // candidate is not. A check still goes out below, so restart(kT0, true) has kept the local one.
  a->add_remote_candidate(host("10.0.0.2", 2000));
  ASSERT_TRUE(a->set_remote_credentials("rufrag", "rpwd-0123456789abcdef"));
  ASSERT_TRUE(a->handle_timeout(kT0 + 1s));
  check = wire::stun::Message::decode(a->poll_outgoing().value().payload).value();
  EXPECT_EQ(wire::stun::get_username(check).value(), "rufrag:newufrag");
  EXPECT_EQ(a->set_remote_credentials("", "x").error().text(), "remote ufrag is empty");
  EXPECT_EQ(a->set_remote_credentials("x", "").error().text(), "remote pwd is empty");
}

TEST(AgentSetup, CandidateAdmission) {
  IceAgentConfig cfg;
  cfg.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
  auto a = IceAgent::create(kT0, cfg, nullptr).value();
  EXPECT_TRUE(a->add_local_candidate(host("10.0.0.1", 1)));
  EXPECT_FALSE(a->add_local_candidate(host("10.0.0.1", 1)));  // equal to one held
  CandidateConfig r;
  r.network = "udp";
  r.address = "198.51.100.1";
  r.port = 9;
  r.component = 1;
  // The candidate is valid in itself; it is refused because Relay is not among the configured
  // candidate_types.
  EXPECT_FALSE(a->add_local_candidate(Candidate::new_relay(r).value()));

  // TCP: a remote active candidate is refused; a passive one pairs with our active one only.
  auto tcp = [](const char* ip, TcpType t) {
    CandidateConfig c;
    c.network = "tcp";
    c.address = ip;
    c.port = 9;
    c.component = 1;
    c.tcp_type = t;
    return Candidate::new_host(c).value();
  };
  EXPECT_TRUE(a->add_local_candidate(tcp("10.0.0.1", TcpType::Active)));
  EXPECT_FALSE(a->add_remote_candidate(tcp("10.0.0.2", TcpType::Active)));
  EXPECT_TRUE(a->add_remote_candidate(tcp("10.0.0.2", TcpType::Passive)));
  // Two local candidates are held, UDP and active TCP, but only the TCP one matches the passive
  // remote. The pair's local field is an index into the local candidates, and 1 shows that the
  // refused duplicate and relay took no slot.
  ASSERT_EQ(a->check_list().size(), 1u);
  EXPECT_EQ(a->check_list()[0].local, 1u);

  // mDNS disabled: a ".local" remote is dropped.
  EXPECT_FALSE(a->add_remote_candidate(host("abc.local", 5)));
  EXPECT_EQ(a->remote_candidates().size(), 1u);
}

// 0.0.0.0 and :: name no peer: such a remote candidate is refused and never
// checked; only its related address may be unspecified.
TEST(AgentSetup, RemoteCandidatesOnTheUnspecifiedAddressAreIgnored) {
  auto a = IceAgent::create(kT0, {}, nullptr).value();
  a->add_local_candidate(host("10.0.0.1", 1000));
  a->add_local_candidate(host("2001:db8::1", 1001));
  for (const char* line : {"1 1 udp 2130706431 0.0.0.0 5000 typ host", "1 1 udp 2130706431 :: 5001 typ host",
                           "2 1 udp 1694498815 0.0.0.0 5002 typ srflx raddr 10.0.0.2 rport 5002"}) {
    // The value() call shows that parsing accepts these lines; the refusal comes from
    // add_remote_candidate. The third line has a usable related address and is still refused,
    // since the candidate's own address decides.
    EXPECT_FALSE(a->add_remote_candidate(Candidate::unmarshal(line).value())) << line;
  }
  EXPECT_TRUE(a->remote_candidates().empty());
  EXPECT_TRUE(a->check_list().empty());
  EXPECT_TRUE(a->add_remote_candidate(
      Candidate::unmarshal("2 1 udp 1694498815 203.0.113.7 5003 typ srflx raddr 0.0.0.0 rport 5003")
          .value()));
  ASSERT_TRUE(a->set_remote_credentials("rufrag", "rpwd-0123456789abcdef"));
  ASSERT_TRUE(a->handle_timeout(kT0));
  while (auto out = a->poll_outgoing()) EXPECT_EQ(out->transport.peer_addr.to_string(), "203.0.113.7:5003");
  EXPECT_EQ(a->check_list().size(), 1u);
}

TEST(AgentSetup, SignalledCandidateReplacesPeerReflexive) {
  auto a = IceAgent::create(kT0, {}, nullptr).value();
  a->add_local_candidate(host("10.0.0.1", 1000));
  CandidateConfig p;
  p.network = "udp4";
  p.address = "203.0.113.5";
  p.port = 4000;
  p.component = 1;
  ASSERT_TRUE(a->add_remote_candidate(Candidate::new_peer_reflexive(p).value()));
  // Saved before the second add, because that add changes the priority stored in the existing
  // pair.
  auto prflx_prio = a->check_list()[0].remote_priority;
  p.related_address = "10.0.0.2";
  p.related_port = 2000;
  // Same network, address, port and component as the peer-reflexive candidate, so it takes that
  // one's place instead of being added beside it. The pair stays single and must pick up the new
  // priority, or the check list would be ordered by a stale value.
  ASSERT_TRUE(a->add_remote_candidate(Candidate::new_server_reflexive(p).value()));
  ASSERT_EQ(a->remote_candidates().size(), 1u);
  EXPECT_EQ(a->remote_candidates()[0].candidate_type(), CandidateType::ServerReflexive);
  ASSERT_EQ(a->check_list().size(), 1u);
  EXPECT_NE(a->check_list()[0].remote_priority, prflx_prio);
  EXPECT_EQ(a->check_list()[0].remote_priority, a->remote_candidates()[0].priority());
}

TEST(AgentSetup, PairPriorityDependsOnTheRole) {
  CandidatePair p;
  p.local_priority = 200;
  p.remote_priority = 100;
  p.is_controlling = true;
  // (2^32 - 1) x 100 + 2 x 200 + 1, and one less when controlled.
  EXPECT_EQ(p.priority(), 429496729901ull);
  // The last term is 1 only when the controlling side has the larger priority. Here the
  // controlling side becomes the remote with 100 against 200, so the term drops to 0 while the
  // smaller and larger priorities stay the same.
  p.is_controlling = false;
  EXPECT_EQ(p.priority(), 429496729900ull);
  // A UDP host and a server-reflexive candidate: no overflow.
  p.local_priority = 2130706431;
  p.remote_priority = 1694498815;
  p.is_controlling = true;
  // The product (2^32 - 1) x 1694498815 needs 64 bits, so the 32-bit priorities must be widened
  // before multiplying. The result stays below 2^63.
  EXPECT_EQ(p.priority(), 7277816996102668288ull);
}

TEST(AgentSetup, TimerRules) {
  IceAgentConfig cfg;
  cfg.keepalive_interval = 50ms;
  auto a = IceAgent::create(kT0, cfg, nullptr).value();
  EXPECT_FALSE(a->poll_timeout());  // no remote credentials, no mDNS
  ASSERT_TRUE(a->start_checks(kT0 + 1s, true, "rufrag", "rpwd-0123456789abcdef"));
  // The deadline lies one second before the start of the checks, so a caller comparing it with the
  // current time runs handle_timeout without waiting.
  EXPECT_EQ(a->poll_timeout(), kT0);  // due at once
  ASSERT_TRUE(a->handle_timeout(kT0 + 1s));
  // The next tick is 200 ms after the time passed in. The 50 ms keepalive interval does not
  // shorten it while the agent is checking.
  EXPECT_EQ(a->poll_timeout(), kT0 + 1s + 200ms);
  ASSERT_TRUE(a->close());
  // A closed agent asks for no further wake-ups, and closing queues no Closed event, so a caller
  // must not wait for one.
  EXPECT_FALSE(a->poll_timeout());
  bool closed_event = false;
  while (auto e = a->poll_event()) closed_event |= e->state == ConnectionState::Closed;
  EXPECT_FALSE(closed_event);

  // Only a check interval below 200 ms shortens the tick while checking.
  for (auto [interval, tick] : {std::pair{50ms, 50ms}, std::pair{300ms, 200ms}}) {
    IceAgentConfig c;
    c.check_interval = interval;
    auto b = IceAgent::create(kT0, c, nullptr).value();
    ASSERT_TRUE(b->start_checks(kT0, true, "rufrag", "rpwd-0123456789abcdef"));
    ASSERT_TRUE(b->handle_timeout(kT0));
    // An early call must leave the deadline alone. If it armed the timer again, the next timeout
    // would be 1 ms later than the value expected below.
    ASSERT_TRUE(b->handle_timeout(kT0 + 1ms));  // not due: nothing moves
    EXPECT_EQ(b->poll_timeout(), kT0 + tick) << interval.count();
  }
}

// A check from a server-reflexive candidate leaves from its base address.
TEST(AgentSetup, ReflexiveChecksLeaveFromTheBase) {
  struct Case {
    const char* related;
    const char* source;
  } cases[] = {{"192.0.2.10", "192.0.2.10:5000"}, {"not-an-ip", "198.51.100.7:6000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.related);
    auto a = IceAgent::create(kT0, {}, nullptr).value();
    CandidateConfig s;
    s.network = "udp";
    s.address = "198.51.100.7";
    s.port = 6000;
    s.component = 1;
    s.related_address = c.related;
    s.related_port = 5000;
    ASSERT_TRUE(a->add_local_candidate(Candidate::new_server_reflexive(s).value()));
    a->add_remote_candidate(host("203.0.113.1", 7000));
    ASSERT_TRUE(a->start_checks(kT0, true, "rufrag", "rpwd-0123456789abcdef"));
    ASSERT_TRUE(a->handle_timeout(kT0));
    auto d = a->poll_outgoing();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->transport.local_addr.to_string(), c.source);
    EXPECT_EQ(d->transport.peer_addr.to_string(), "203.0.113.1:7000");
  }
}

// The second argument of is_nominatable indexes the local candidates in the order they were added:
// 0 is the relay, 1 the host. Elapsed time counts from start_checks at kT0.
TEST(AgentSetup, RelayNominationWaits) {
  auto a = IceAgent::create(kT0, {}, nullptr).value();
  CandidateConfig r;
  r.network = "udp";
  r.address = "198.51.100.1";
  r.port = 9;
  r.component = 1;
  a->add_local_candidate(Candidate::new_relay(r).value());
  a->add_local_candidate(host("10.0.0.1", 1));
  a->add_remote_candidate(host("10.0.0.2", 2));
  ASSERT_TRUE(a->start_checks(kT0, true, "rufrag", "rpwd-0123456789abcdef"));
  EXPECT_FALSE(a->is_nominatable(kT0, 1, true));  // strict: elapsed 0 is not past the host wait
  EXPECT_TRUE(a->is_nominatable(kT0 + 1ms, 1, true));
  EXPECT_FALSE(a->is_nominatable(kT0 + 1s, 0, true));
  EXPECT_FALSE(a->is_nominatable(kT0 + 1500ms, 0, true));  // a host pair is still waiting
  // No handle_timeout has run, so the host pair is as unchecked as at 1500 ms. It holds the relay
  // back only for a limited time, which has run out by 2100 ms.
  EXPECT_TRUE(a->is_nominatable(kT0 + 2100ms, 0, true));
}

}  // namespace
}  // namespace zelko::ice

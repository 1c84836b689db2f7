/*
 * Exercises mDNS name lookup at two levels, with packets carried by hand and time passed in as a
 * value, so nothing touches a real network or clock. The first tests join bare connections: one
 * asks, the other owns the name, and results are fetched by polling. The later ones go through an
 * agent, which sends a query for a remote .local candidate and admits it once the answer is read.
 * They also cover the reverse direction, where a local host address is shown to others as a name.
 */
#include "ice/mdns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ice/agent.hpp"
#include "sim_network.hpp"

namespace zelko::ice {
namespace {

using namespace std::chrono_literals;

const Instant kMdnsT0{std::chrono::seconds(10)};

// Hands every queued packet of one connection to the other.
void deliver(MdnsConn& from, MdnsConn& to, Instant now) {
  while (auto d = from.poll_outgoing()) {
    // Queries and answers alike go to the mDNS multicast group, not to the address of the other
    // side.
    EXPECT_EQ(d->transport.peer_addr.to_string(), "224.0.0.251:5353");
    // The packet gets the time of arrival that the caller chose before it is handed over.
    d->now = now;
    ASSERT_TRUE(to.handle_read(*d));
  }
}

TEST(Mdns, QueryIsAnsweredByTheOwnerOfTheName) {
  auto owner = create_mdns_conn(kMdnsT0, MdnsMode::QueryAndGather, "abc.local", IpAddr::parse("192.0.2.5"),
                                std::nullopt);
  auto asker = create_mdns_conn(kMdnsT0, MdnsMode::QueryOnly, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(owner && asker);
  // Disabled mode yields no connection at all, so callers have to test the result before using it.
  EXPECT_FALSE(create_mdns_conn(kMdnsT0, MdnsMode::Disabled, "abc.local", std::nullopt, std::nullopt));
  // Asked in a different case from the owner's "abc.local": names must match without regard to
  // case.
  auto id = asker->query(kMdnsT0, "ABC.local");
  deliver(*asker, *owner, kMdnsT0);
  deliver(*owner, *asker, kMdnsT0);
  auto r = asker->poll_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, MdnsResult::Kind::Answer);
  EXPECT_EQ(r->query_id, id);
  EXPECT_EQ(r->ip.to_string(), "192.0.2.5");
  // The answer has to remove the query, or it would go on being repeated.
  EXPECT_EQ(asker->pending_queries(), 0u);
}

TEST(Mdns, RequeriesEverySecondThenTimesOut) {
  auto asker = create_mdns_conn(kMdnsT0, MdnsMode::QueryOnly, "", std::nullopt, 3s);
  auto id = asker->query(kMdnsT0, "nobody.local");
  int sent = 0;
  // The clock jumps from one deadline to the next. The loop ends by itself because a connection
  // without open queries has no deadline.
  while (auto t = asker->poll_timeout()) {
    asker->handle_timeout(*t);
    while (asker->poll_outgoing()) ++sent;
  }
  EXPECT_EQ(sent, 3);  // the query and re-queries at 1 s and 2 s; at 3 s it times out
  auto r = asker->poll_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, MdnsResult::Kind::Timeout);
  EXPECT_EQ(r->query_id, id);
}

TEST(Mdns, MalformedPacketsAreRefused) {
  auto conn = create_mdns_conn(kMdnsT0, MdnsMode::QueryOnly, "", std::nullopt, std::nullopt);
  wire::StampedDatagram d{
      kMdnsT0, {}, {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12}};  // pointer to itself
  // The DNS header takes 12 bytes, so the name starts at offset 12, which is where its pointer
  // leads. A parser that followed it without a limit would not return.
  EXPECT_FALSE(conn->handle_read(d));
  // Two bytes are too few even for the header.
  d.payload = {0, 0};
  EXPECT_FALSE(conn->handle_read(d));
}

TEST(Mdns, AgentAdmitsAnsweredRemoteNameKeepingTheName) {
  IceAgentConfig cfg;
  cfg.mdns_mode = MdnsMode::QueryOnly;
  auto agent = IceAgent::create(kMdnsT0, cfg, nullptr).value();
  agent->add_local_candidate(testing::host("10.0.0.1", 1000));
  // False here means not admitted yet: the candidate waits for its address, and the query for it
  // is already in the outgoing queue.
  EXPECT_FALSE(agent->add_remote_candidate(testing::host("peer.local", 2000)));
  EXPECT_TRUE(agent->remote_candidates().empty());
  auto query = agent->poll_outgoing();
  ASSERT_TRUE(query);
  auto owner = create_mdns_conn(kMdnsT0, MdnsMode::QueryAndGather, "peer.local", IpAddr::parse("10.0.0.2"),
                                std::nullopt);
  query->now = kMdnsT0;
  ASSERT_TRUE(owner->handle_read(*query));
  auto answer = owner->poll_outgoing();
  ASSERT_TRUE(answer);
  // The answer is wrapped by hand because it is addressed to the multicast group; this stands for
  // its arrival at the agent's own address.
  wire::StampedDatagram in{kMdnsT0,
                           {*SocketAddr::parse("10.0.0.1:5353"),
                            *SocketAddr::parse("10.0.0.2:5353"),
                            wire::TransportProtocol::Udp,
                            {}},
                           answer->payload};
  ASSERT_TRUE(agent->handle_read(in));
  ASSERT_EQ(agent->remote_candidates().size(), 1u);
  EXPECT_EQ(agent->remote_candidates()[0].address(), "peer.local");
  // The address comes from the answer and the port from the candidate; the answer's source port
  // 5353 plays no part.
  EXPECT_EQ(agent->remote_candidates()[0].resolved_addr().to_string(), "10.0.0.2:2000");
  // The pair with the one local candidate is formed on admission, without a further call.
  EXPECT_EQ(agent->check_list().size(), 1u);
}

// A peer cannot make the agent hold more than a few names waiting for answers.
TEST(Mdns, PendingQueriesAreCapped) {
  IceAgentConfig cfg;
  cfg.mdns_mode = MdnsMode::QueryOnly;
  auto agent = IceAgent::create(kMdnsT0, cfg, nullptr).value();
  for (int i = 0; i < 40; ++i)
    EXPECT_FALSE(agent->add_remote_candidate(testing::host(fmt::format("peer{}.local", i).c_str(), 2000)));
  std::size_t queries = 0;
  while (agent->poll_outgoing()) ++queries;
  // Each name is different, so no query can stand for two of the 40 candidates. The names over the
  // limit are dropped without sending anything.
  EXPECT_EQ(queries, IceAgent::kMaxPendingMdnsQueries);
}

// Only a host candidate on the configured mDNS address is hidden behind the name.
TEST(Mdns, LocalHostCandidateHidesBehindTheName) {
  // The first row meets all conditions; each of the others breaks one: a different address, no
  // configured address, or a mode that only asks.
  struct Case {
    MdnsMode mode;
    std::optional<IpAddr> local_ip;
    const char* address;
    bool hidden;
  } cases[] = {
      {MdnsMode::QueryAndGather, IpAddr::parse("10.0.0.1"), "10.0.0.1", true},
      {MdnsMode::QueryAndGather, IpAddr::parse("10.0.0.1"), "10.0.0.7", false},
      {MdnsMode::QueryAndGather, std::nullopt, "127.0.0.1", false},
      {MdnsMode::QueryOnly, IpAddr::parse("10.0.0.1"), "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    IceAgentConfig cfg;
    cfg.mdns_mode = c.mode;
    cfg.mdns_local_ip = c.local_ip;
    cfg.mdns_host_name = "me.local";
    auto agent = IceAgent::create(kMdnsT0, cfg, nullptr).value();
    ASSERT_TRUE(agent->add_local_candidate(testing::host(c.address, 1000)));
    const auto& held = agent->local_candidates()[0];
    EXPECT_EQ(held.address(), c.hidden ? "me.local" : c.address);
    // Hiding changes only the address that is shown. The real one stays in resolved_addr.
    EXPECT_EQ(held.resolved_addr().ip.to_string(), c.address);
  }
}

}  // namespace
}  // namespace zelko::ice

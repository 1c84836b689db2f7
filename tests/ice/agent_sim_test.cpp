// Two agents end to end over a simulated network.
#include <gtest/gtest.h>

#include "sim_network.hpp"

namespace zelko::ice {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// ASSERT_TRUE leaves only this helper, not the test that calls it. Both hosts must be added before
// the exchange, because exchange_candidates sends just the candidates each agent holds at that
// moment.
void add_hosts(Sim& s) {
  ASSERT_TRUE(s.a->add_local_candidate(host("10.0.0.1", 1000)));
  ASSERT_TRUE(s.b->add_local_candidate(host("10.0.0.2", 2000)));
  s.exchange_candidates();
}

// Order and repeats are kept, so comparing the whole result with an expected list also proves that
// no other state came in between.
std::vector<ConnectionState> states(const std::vector<AgentEvent>& events) {
  std::vector<ConnectionState> out;
  for (const auto& e : events)
    if (e.kind == AgentEvent::Kind::ConnectionStateChanged) out.push_back(e.state);
  return out;
}

TEST(AgentSim, ConnectsInBothRoles) {
  for (bool a_controls : {true, false}) {
    SCOPED_TRACE(a_controls ? "a controls" : "b controls");
    Sim s;
    add_hosts(s);
    s.start(a_controls, !a_controls);
    auto took = s.run_until_connected();
    ASSERT_TRUE(took) << a_controls;
    EXPECT_LT(*took, 1s);
    auto sa = s.a->selected_candidates();
    auto sb = s.b->selected_candidates();
    ASSERT_TRUE(sa && sb);
    // The two selections must mirror each other: `first` is the agent's own candidate and `second`
    // is the other side's, so a's remote address has to equal b's local one, and the reverse.
    EXPECT_EQ(sa->second.resolved_addr(), sb->first.resolved_addr());
    EXPECT_EQ(sb->second.resolved_addr(), sa->first.resolved_addr());
    // events_a holds everything since the agent was created, so this also rules out a passing
    // Disconnected on the way up.
    EXPECT_EQ(states(s.events_a), (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
    bool selected_event = false;
    for (auto& e : s.events_b) selected_event |= e.kind == AgentEvent::Kind::SelectedPairChanged;
    EXPECT_TRUE(selected_event);
    EXPECT_EQ(s.a->is_controlling(), a_controls);
    EXPECT_EQ(s.b->is_controlling(), !a_controls);
  }
}

TEST(AgentSim, ConnectsThroughHeavyLoss) {
  Sim s;
  add_hosts(s);
  std::mt19937 rng(7);
  // The draw is from 0 to 99 inclusive, so values 0 to 39 lose the datagram: 40% in each
  // direction, answers as well as requests. A check and its answer both get through only 0.6 * 0.6
  // = 36% of the time, hence the longer limit of 20 s. The fixed seed makes a failure repeatable.
  s.drop = [&](const StampedDatagram&) { return std::uniform_int_distribution<int>(0, 99)(rng) < 40; };
  s.start(true, false);
  auto took = s.run_until_connected(20s);
  ASSERT_TRUE(took);
  // Once up, it stays up through the loss: keepalives and their answers get through.
  s.run_for(20s);
  EXPECT_EQ(s.a->state(), ConnectionState::Connected);
  EXPECT_EQ(s.b->state(), ConnectionState::Connected);
}

TEST(AgentSim, KeepalivesHoldThePairUp) {
  Sim s;
  add_hosts(s);
  s.start(true, false);
  ASSERT_TRUE(s.run_until_connected());
  // Reading the count here leaves out whatever was sent before both sides were connected, so the
  // difference covers just the 20 s that follow.
  auto sent_before = s.a->check_list()[*s.a->selected_pair()].keepalives_sent;
  s.run_for(20s);
  EXPECT_EQ(s.a->state(), ConnectionState::Connected);
  EXPECT_EQ(s.b->state(), ConnectionState::Connected);
  auto sent = s.a->check_list()[*s.a->selected_pair()].keepalives_sent - sent_before;
  // 20 s at one per 2 s makes 10; the bounds of 9 and 11 allow for where the window falls within
  // an interval.
  EXPECT_GE(sent, 9u);  // one per 2 s
  EXPECT_LE(sent, 11u);
  // No starting count was taken for b, so this total may include earlier keepalives and only a
  // lower bound makes sense.
  EXPECT_GE(s.b->check_list()[*s.b->selected_pair()].keepalives_sent, 9u);
}

TEST(AgentSim, DeadPathGoesDisconnectedThenFailedOnTime) {
  Sim s;
  add_hosts(s);
  s.start(true, false);
  ASSERT_TRUE(s.run_until_connected());
  bool dead = false;
  // The rule captures the flag by reference, so setting it later cuts the path without replacing
  // the rule.
  s.drop = [&](const StampedDatagram&) { return dead; };
  s.run_for(1s);
  dead = true;
  Instant died = s.now;
  std::optional<Instant> disconnected, failed;
  while (s.now - died < 40s) {
    // Steps of 10 ms fix how finely the moments below are known. Only the first sighting of each
    // state is stored.
    s.run_for(10ms);
    if (!disconnected && s.a->state() == ConnectionState::Disconnected) disconnected = s.now;
    if (!failed && s.a->state() == ConnectionState::Failed) failed = s.now;
  }
  ASSERT_TRUE(disconnected && failed);
  // Silence is counted from the last datagram heard, at most one keepalive
  // interval before the path died.
  EXPECT_GT(*disconnected - died, 3s);
  // With 5 s of silence allowed and up to 2 s of it already gone when the path died, the change
  // falls 3 to 5 s after the death; the extra half second covers the timer tick and the simulation
  // step.
  EXPECT_LT(*disconnected - died, 5500ms);
  // The same reckoning for failure: about 30 s of silence less up to 2 s gives 28 s as the lower
  // bound.
  EXPECT_GT(*failed - died, 28s);
  EXPECT_LT(*failed - died, 30500ms);
  // A failed agent gives up its candidates, its pairs and its timer. From then on Sim::owner no
  // longer finds a's address, so nothing can be delivered to it.
  EXPECT_TRUE(s.a->local_candidates().empty());
  EXPECT_TRUE(s.a->check_list().empty());
  EXPECT_FALSE(s.a->poll_timeout());
  EXPECT_EQ(s.b->state(), ConnectionState::Failed);
}

TEST(AgentSim, DisconnectedRecoversWhenHeardAgain) {
  Sim s;
  add_hosts(s);
  s.start(true, false);
  ASSERT_TRUE(s.run_until_connected());
  bool dead = true;
  // The path is cut in both directions right after connecting, so a hears nothing until the flag
  // is cleared.
  s.drop = [&](const StampedDatagram&) { return dead; };
  while (s.a->state() != ConnectionState::Disconnected) s.run_for(10ms);
  dead = false;
  // 3 s is longer than one 2 s keepalive interval, so each side gets a chance to be heard, and it
  // stays far from the failure limit.
  s.run_for(3s);
  EXPECT_EQ(s.a->state(), ConnectionState::Connected);
  EXPECT_EQ(s.b->state(), ConnectionState::Connected);
  auto st = states(s.events_a);
  // The agent returns from Disconnected straight to Connected; passing through Checking again
  // would break this comparison.
  EXPECT_EQ(st, (std::vector{ConnectionState::Checking, ConnectionState::Connected,
                             ConnectionState::Disconnected, ConnectionState::Connected}));
}

// Only a keepalive interval below 200 ms shortens the tick while connected.
TEST(AgentSim, ShortKeepaliveShortensTheConnectedTick) {
  struct Case {
    wire::Duration keepalive;
    // The expected tick is the smaller of the keepalive interval and 200 ms: 50 ms stays 50 ms,
    // while 2 s is held to 200 ms.
    wire::Duration tick;
  } cases[] = {{50ms, 50ms}, {2s, 200ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keepalive " << c.keepalive.count() << " ns");
    IceAgentConfig cfg;
    cfg.keepalive_interval = c.keepalive;
    Sim s(cfg, cfg);
    add_hosts(s);
    s.start(true, false);
    ASSERT_TRUE(s.run_until_connected());
    s.run_for(1s);
    auto due = s.a->poll_timeout().value();
    // Handling the timeout at exactly the moment it asked for makes the next deadline lie one tick
    // after `due`; using the simulation clock would mix its 10 ms steps into the difference.
    ASSERT_TRUE(s.a->handle_timeout(due));
    EXPECT_EQ(s.a->poll_timeout().value() - due, c.tick) << c.keepalive.count();
  }
}

TEST(AgentSim, ZeroTimeoutsSwitchTheRulesOff) {
  IceAgentConfig cfg;
  // Zero has to mean that the rule is off, not that it applies at once.
  cfg.disconnected_timeout = 0s;
  cfg.failed_timeout = 0s;
  Sim s(cfg, cfg);
  add_hosts(s);
  s.start(true, false);
  ASSERT_TRUE(s.run_until_connected());
  s.drop = [](const StampedDatagram&) { return true; };
  // 40 s is past both default limits, about 5 s and 30 s, so either rule would have shown itself.
  // The coarser step needs 800 rounds instead of 4000.
  s.run_for(40s, 50ms);
  EXPECT_EQ(s.a->state(), ConnectionState::Connected);
  EXPECT_EQ(s.b->state(), ConnectionState::Connected);
}

TEST(AgentSim, PathThatNeverWorksFails) {
  Sim s;
  add_hosts(s);
  // Set before the start, so even the first checks are lost.
  s.drop = [](const StampedDatagram&) { return true; };
  s.start(true, false);
  s.run_for(5s);
  // After 5 s the pairs have used up their checks, but failed pairs alone do not fail the agent,
  // as the next state check shows.
  for (const auto& p : s.a->check_list()) EXPECT_EQ(p.state, CandidatePairState::Failed);
  // This brings the total to 29 s, just short of the 30 s limit; the 2 s after it bring the total
  // to 31 s, just past it.
  s.run_for(24s);
  EXPECT_EQ(s.a->state(), ConnectionState::Checking);
  s.run_for(2s);
  EXPECT_EQ(s.a->state(), ConnectionState::Failed);
  EXPECT_EQ(s.b->state(), ConnectionState::Failed);
}

TEST(AgentSim, BrokenPathIsPassedOverForAWorkingOne) {
  Sim s;
  ASSERT_TRUE(s.a->add_local_candidate(host("10.0.0.1", 1000)));
  ASSERT_TRUE(s.b->add_local_candidate(host("10.0.0.2", 2000)));
  // This one has a better priority but nothing ever reaches it.
  CandidateConfig c;
  c.network = "udp";
  c.address = "10.9.9.9";
  c.port = 2001;
  c.component = 1;
  // 2130706431 is the priority a UDP host candidate of component 1 gets by default, so adding 100
  // ranks this one above the working candidate.
  c.priority = 2130706431 + 100;
  ASSERT_TRUE(s.b->add_local_candidate(Candidate::new_host(c).value()));
  s.exchange_candidates();
  s.drop = [](const StampedDatagram& d) {
    // Both ends are tested because port 2001 is the peer address in what a sends and the local
    // address in what b sends.
    return d.transport.peer_addr.port == 2001 || d.transport.local_addr.port == 2001;
  };
  s.start(true, false);
  ASSERT_TRUE(s.run_until_connected());
  EXPECT_EQ(s.a->selected_candidates()->second.port(), 2000);
}

TEST(AgentSim, IceRestartReconnectsWithNewCredentials) {
  Sim s;
  add_hosts(s);
  s.start(true, false);
  ASSERT_TRUE(s.run_until_connected());
  auto old_ufrag = s.a->local_credentials().ufrag;
  // Both agents restart before either hands over its credentials; a value read earlier would
  // belong to the session that is ending. Each one must drop its selected pair and go back to
  // Checking at once.
  for (auto* agent : {s.a.get(), s.b.get()}) {
    ASSERT_TRUE(agent->set_local_credentials("", ""));
    ASSERT_TRUE(agent->restart(s.now, true));
    EXPECT_EQ(agent->state(), ConnectionState::Checking);
    EXPECT_FALSE(agent->selected_pair());
  }
  EXPECT_NE(s.a->local_credentials().ufrag, old_ufrag);
  auto ca = s.a->local_credentials();
  auto cb = s.b->local_credentials();
  ASSERT_TRUE(s.a->set_remote_credentials(cb.ufrag, cb.pwd));
  ASSERT_TRUE(s.b->set_remote_credentials(ca.ufrag, ca.pwd));
  // No local candidate is added after the restart, so those sent here are the ones each agent kept
  // through it. The other side has to be told of them again.
  s.exchange_candidates();
  ASSERT_TRUE(s.run_until_connected());
  auto st = states(s.events_a);
  // The second Checking comes directly after Connected: a restart is not reported as a
  // disconnection.
  EXPECT_EQ(st, (std::vector{ConnectionState::Checking, ConnectionState::Connected, ConnectionState::Checking,
                             ConnectionState::Connected}));
}

// Gives the remote port of each selection in order, so a list with one entry proves that the route
// moved exactly once.
std::vector<std::uint16_t> selected_remote_ports(const std::vector<AgentEvent>& events) {
  std::vector<std::uint16_t> out;
  for (const auto& e : events)
    if (e.kind == AgentEvent::Kind::SelectedPairChanged) out.push_back(e.selected->second.port());
  return out;
}

// a sits behind a NAT whose mapping changes in the middle of the call (a NAT that
// rebooted, a mobile network): b hears a's checks from the new address and must send
// there, without an ICE restart, whichever side controls.
TEST(AgentSim, FollowsAPeerWhoseNatRebinds) {
  for (bool a_controls : {true, false}) {
    SCOPED_TRACE(a_controls ? "a, behind the NAT, controls" : "b controls");
    Sim s;
    // `inside` must equal a's host address and port exactly, since Sim::flush compares whole
    // addresses to decide what to translate.
    s.nat = Nat{*SocketAddr::parse("10.0.0.1:1000"), *SocketAddr::parse("203.0.113.5:40000")};
    ASSERT_TRUE(s.a->add_local_candidate(host("10.0.0.1", 1000)));
    ASSERT_TRUE(s.b->add_local_candidate(host("203.0.113.7", 2000)));
    s.exchange_candidates();
    s.start(a_controls, !a_controls);
    ASSERT_TRUE(s.run_until_connected());
    s.run_for(3s);
    ASSERT_EQ(s.b->selected_candidates()->second.port(), 40000);
    // Cleared so that the event checks below see only what the rebinding causes.
    s.events_a.clear();
    s.events_b.clear();

    // From here on, datagrams b sends to port 40000 match no candidate and are lost, while those
    // from a arrive with source port 40001.
    s.nat->outside.port = 40001;
    const Instant rebound = s.now;
    std::optional<Instant> moved;
    while (s.now - rebound < 20s) {
      s.run_for(10ms);
      if (!moved && s.b->selected_candidates()->second.port() == 40001) moved = s.now;
    }
    ASSERT_TRUE(moved) << "b still sends to the old mapping";
    // Noticed as the old pair's silence passes the disconnected timeout (5 s).
    EXPECT_LT(*moved - rebound, 6s);
    EXPECT_EQ(selected_remote_ports(s.events_b), std::vector<std::uint16_t>{40001});
    EXPECT_EQ(s.a->state(), ConnectionState::Connected);
    EXPECT_EQ(s.b->state(), ConnectionState::Connected);
    EXPECT_EQ(s.a->selected_candidates()->second.port(), 2000);
    EXPECT_TRUE(selected_remote_ports(s.events_a).empty()) << "a's own view of the route did not change";
    EXPECT_TRUE(states(s.events_a).empty());
    // The controlled side moves as the old pair's silence runs out, before calling it
    // disconnected; the controlling side moves once its nomination is answered.
    if (a_controls) {
      EXPECT_TRUE(states(s.events_b).empty());
    } else {
      EXPECT_EQ(states(s.events_b), (std::vector{ConnectionState::Disconnected, ConnectionState::Connected}));
    }
    // The route holds: both keep hearing each other on it.
    const Instant heard_before = *s.b->selected_candidates()->second.last_received();
    s.run_for(10s);
    // A newer receive time on the selected remote shows that traffic really flows on the new
    // route; the state alone could still be Connected during a short silence.
    EXPECT_GT(*s.b->selected_candidates()->second.last_received(), heard_before);
    EXPECT_EQ(s.b->state(), ConnectionState::Connected);
  }
}

// A pair that succeeded earlier is no escape for a path that died: silence on every
// pair is still a disconnection, and then a failure.
TEST(AgentSim, NoPairToMoveToWhenThePeerFallsSilentEverywhere) {
  for (bool a_controls : {true, false}) {
    SCOPED_TRACE(a_controls ? "b is controlled" : "b controls");
    Sim s;
    ASSERT_TRUE(s.a->add_local_candidate(host("10.0.0.1", 1000)));
    // The second address on a gives b two remote candidates for its one local one, and so two
    // pairs.
    ASSERT_TRUE(s.a->add_local_candidate(host("10.0.1.1", 1001)));
    ASSERT_TRUE(s.b->add_local_candidate(host("10.0.0.2", 2000)));
    s.exchange_candidates();
    s.start(a_controls, !a_controls);
    ASSERT_TRUE(s.run_until_connected());
    s.run_for(1s);
    std::size_t succeeded = 0;
    // The comparison adds 1 or 0. Both pairs must have succeeded, or there would be no tempting
    // spare pair and the test would prove nothing.
    for (const auto& p : s.b->check_list()) succeeded += p.state == CandidatePairState::Succeeded;
    ASSERT_EQ(succeeded, 2u) << "both pairs worked once";
    s.events_b.clear();
    s.drop = [](const StampedDatagram&) { return true; };
    // 8 s is past the 5 s limit for a disconnection and well short of failure, so b must be in
    // exactly this state, with no move to the other pair.
    s.run_for(8s);
    EXPECT_EQ(s.b->state(), ConnectionState::Disconnected);
    EXPECT_TRUE(selected_remote_ports(s.events_b).empty());
  }
}

// Both sides think they control (or are controlled); the tie-breakers decide,
// and they must end in opposite roles whichever one is larger.
TEST(AgentSim, RoleConflictSettlesToOppositeRoles) {
  for (bool both_controlling : {true, false}) {
    for (bool a_larger : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (both_controlling ? "both controlling" : "both controlled")
                                        << (a_larger ? ", a larger" : ", b larger"));
      Sim s;
      // Fixed values set before the checks start make the winner known; the gap between 900 and
      // 100 leaves no tie.
      s.a->set_tiebreaker_for_test(a_larger ? 900 : 100);
      s.b->set_tiebreaker_for_test(a_larger ? 100 : 900);
      add_hosts(s);
      s.start(both_controlling, both_controlling);
      ASSERT_TRUE(s.run_until_connected()) << both_controlling << a_larger;
      EXPECT_NE(s.a->is_controlling(), s.b->is_controlling());
      // The starting role does not matter: when both begin as controlled and a holds 900, a must
      // still end up controlling.
      EXPECT_EQ(s.a->is_controlling(), a_larger) << both_controlling << a_larger;
      s.run_for(5s);
      EXPECT_EQ(s.a->state(), ConnectionState::Connected);
      EXPECT_EQ(s.b->state(), ConnectionState::Connected);
    }
  }
}

}  // namespace
}  // namespace zelko::ice

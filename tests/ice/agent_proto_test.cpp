// One agent fed hand-made datagrams: authentication, role conflicts,
// peer-reflexive learning and the answers it queues.
#include <gtest/gtest.h>

#include "ice/agent.hpp"
#include "sim_network.hpp"
#include "wire/stun_attributes.hpp"

namespace zelko::ice {
namespace {

namespace stun = wire::stun;
using namespace std::chrono_literals;
using testing::host;

constexpr const char* kLocalUfrag = "lufrag";
constexpr const char* kLocalPwd = "lpwd-0123456789abcdef";
constexpr const char* kRemoteUfrag = "rufrag";
constexpr const char* kRemotePwd = "rpwd-0123456789abcdef";
const SocketAddr kLocal = *SocketAddr::parse("10.0.0.1:1000");
const SocketAddr kRemote = *SocketAddr::parse("10.0.0.2:2000");

struct AgentFixture : ::testing::Test {
  Instant now{std::chrono::seconds(100)};
  std::unique_ptr<IceAgent> agent;

  void make(bool controlling, std::uint64_t tiebreaker = 5) {
    IceAgentConfig cfg;
    cfg.local_ufrag = kLocalUfrag;
    cfg.local_pwd = kLocalPwd;
    agent = IceAgent::create(now, cfg, nullptr).value();
    agent->set_tiebreaker_for_test(tiebreaker);
    agent->add_local_candidate(host("10.0.0.1", 1000));
    agent->add_remote_candidate(host("10.0.0.2", 2000));
    ASSERT_TRUE(agent->start_checks(now, controlling, kRemoteUfrag, kRemotePwd));
    drain();
  }

  std::vector<stun::Message> drain() {
    std::vector<stun::Message> out;
    while (auto d = agent->poll_outgoing()) out.push_back(stun::Message::decode(d->payload).value());
    while (agent->poll_event()) {
    }
    return out;
  }

  static StampedDatagram datagram(std::vector<std::uint8_t> payload, SocketAddr from = kRemote,
                                  SocketAddr to = kLocal) {
    return StampedDatagram{Instant{}, {to, from, wire::TransportProtocol::Udp, {}}, std::move(payload)};
  }

  StampedDatagram request(std::function<void(stun::MessageBuilder&)> attrs,
                          std::string user = "lufrag:rufrag", std::string key = kLocalPwd,
                          SocketAddr from = kRemote) {
    stun::MessageBuilder b(stun::kBindingRequest, stun::TransactionId::random());
    b.add_username(user);
    attrs(b);
    b.add_priority(1000).add_message_integrity(stun::short_term_key(key)).add_fingerprint();
    auto d = datagram(b.build().value(), from);
    d.now = now;
    return d;
  }

  // The peer's success answer to one of our checks.
  StampedDatagram answer(const stun::Message& check, SocketAddr from = kRemote) {
    auto bytes = stun::MessageBuilder(stun::kBindingSuccess, check.transaction_id())
                     .add_xor_address(stun::attr::kXorMappedAddress, kLocal)
                     .add_message_integrity(stun::short_term_key(kRemotePwd))
                     .add_fingerprint()
                     .build()
                     .value();
    auto d = datagram(bytes, from);
    d.now = now;
    return d;
  }

  std::vector<stun::Message> tick(Duration step = 200ms) {
    now += step;
    (void)agent->handle_timeout(now);
    return drain();
  }
};

std::size_t count_class(const std::vector<stun::Message>& v, stun::MessageClass c) {
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [&](const stun::Message& m) { return m.message_class() == c; }));
}

TEST_F(AgentFixture, RequestsMustCarryOurUsernameAndPassword) {
  make(true);
  auto r = agent->handle_read(request([](auto&) {}, "rufrag:lufrag"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ErrMismatchUsername expected(lufrag:rufrag) actual(rufrag:lufrag)");
  r = agent->handle_read(request([](auto&) {}, "lufrag:rufrag", kRemotePwd));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "integrity check failed");
  EXPECT_TRUE(drain().empty());

  ASSERT_TRUE(agent->handle_read(request([](auto&) {})));
  auto out = drain();
  ASSERT_EQ(count_class(out, stun::MessageClass::SuccessResponse), 1u);
  auto& resp = out[0];
  EXPECT_TRUE(resp.check_integrity(stun::short_term_key(kLocalPwd)));
  EXPECT_EQ(stun::get_xor_address(resp, stun::attr::kXorMappedAddress).value(), kRemote);
}

// Both roles answer a check from an unknown source; only the controlled side
// follows it with a triggered check of its own.
TEST_F(AgentFixture, UnknownSourceBecomesPeerReflexiveOnce) {
  for (bool controlling : {false, true}) {
    SCOPED_TRACE(controlling ? "controlling" : "controlled");
    make(controlling);
    auto other = *SocketAddr::parse("10.0.0.3:3000");
    ASSERT_TRUE(agent->handle_read(request([](auto&) {}, "lufrag:rufrag", kLocalPwd, other)));
    ASSERT_EQ(agent->remote_candidates().size(), 2u);
    EXPECT_EQ(agent->remote_candidates()[1].candidate_type(), CandidateType::PeerReflexive);
    EXPECT_EQ(agent->remote_candidates()[1].resolved_addr(), other);
    EXPECT_EQ(agent->remote_candidates()[1].component(), 1);
    EXPECT_EQ(agent->check_list().size(), 2u);
    EXPECT_EQ(agent->check_list()[1].requests_received, 1u);
    auto out = drain();
    EXPECT_EQ(count_class(out, stun::MessageClass::SuccessResponse), 1u);
    EXPECT_EQ(count_class(out, stun::MessageClass::Request), controlling ? 0u : 1u);
    ASSERT_TRUE(agent->handle_read(request([](auto&) {}, "lufrag:rufrag", kLocalPwd, other)));
    EXPECT_EQ(agent->remote_candidates().size(), 2u);
    EXPECT_EQ(agent->check_list().size(), 2u);
  }
  // Unauthenticated sources teach nothing.
  auto stranger = *SocketAddr::parse("10.0.0.4:4000");
  EXPECT_FALSE(agent->handle_read(request([](auto&) {}, "lufrag:rufrag", "wrong-password-123", stranger)));
  EXPECT_EQ(agent->remote_candidates().size(), 2u);
}

// RFC 8445 7.3.1.1: a controlling agent keeps its role and answers 487 when its
// tie-breaker is larger or equal; otherwise it switches and handles the request.
TEST_F(AgentFixture, RoleConflictFollowsTheTiebreakers) {
  struct Case {
    bool controlling;
    std::uint64_t remote_tb;
    bool expect_487;
    bool expect_switch;
  } cases[] = {
      {true, 9, false, true},  {true, 3, true, false},  {true, 5, true, false},
      {false, 9, true, false}, {false, 3, false, true}, {false, 5, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "controlling " << c.controlling << " remote " << c.remote_tb);
    make(c.controlling, 5);
    auto r = agent->handle_read(request([&](stun::MessageBuilder& b) {
      if (c.controlling)
        b.add_ice_controlling(c.remote_tb);
      else
        b.add_ice_controlled(c.remote_tb);
    }));
    EXPECT_TRUE(r);
    std::vector<AgentEvent> events;
    std::vector<stun::Message> out;
    while (auto d = agent->poll_outgoing()) out.push_back(stun::Message::decode(d->payload).value());
    while (auto e = agent->poll_event()) events.push_back(*e);
    EXPECT_EQ(agent->is_controlling(), c.controlling != c.expect_switch);
    bool role_event = std::any_of(events.begin(), events.end(), [](const AgentEvent& e) {
      return e.kind == AgentEvent::Kind::RoleChanged;
    });
    EXPECT_EQ(role_event, c.expect_switch);
    EXPECT_EQ(count_class(out, stun::MessageClass::ErrorResponse), c.expect_487 ? 1u : 0u);
    if (c.expect_487) {
      auto& e = *std::find_if(out.begin(), out.end(), [](const stun::Message& m) {
        return m.message_class() == stun::MessageClass::ErrorResponse;
      });
      EXPECT_EQ(stun::get_error_code(e)->code, 487);
      EXPECT_EQ(stun::get_error_code(e)->reason, "Role Conflict");
      EXPECT_TRUE(e.check_integrity(stun::short_term_key(kLocalPwd)));
      EXPECT_EQ(count_class(out, stun::MessageClass::SuccessResponse), 0u);
    } else {
      EXPECT_EQ(count_class(out, stun::MessageClass::SuccessResponse), 1u);
    }
  }
}

// A 487 answer to one of our checks makes us switch, once, and only when it is
// authentic and we still hold the role the check was sent in.
TEST_F(AgentFixture, RoleConflictAnswerSwitchesOurRole) {
  struct Case {
    const char* name;
    bool right_key;
    bool known_tid;
    bool switched_before;
    bool expect_switch;
  } cases[] = {
      {"authentic", true, true, false, true},
      {"wrong key", false, true, false, false},
      {"unknown transaction", true, false, false, false},
      {"already switched", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(true, 5);
    now += 200ms;
    (void)agent->handle_timeout(now);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    if (c.switched_before) {
      agent->switch_role(now);
      drain();
    }
    bool before = agent->is_controlling();
    auto tid = c.known_tid ? out[0].transaction_id() : stun::TransactionId::random();
    auto answer = stun::MessageBuilder(stun::kBindingError, tid)
                      .add_error_code(487, "Role Conflict")
                      .add_message_integrity(stun::short_term_key(c.right_key ? kRemotePwd : kLocalPwd))
                      .add_fingerprint()
                      .build()
                      .value();
    auto r = agent->handle_read(datagram(answer));
    bool acted = c.right_key && c.known_tid;
    EXPECT_EQ(static_cast<bool>(r), acted);
    if (!acted) {
      EXPECT_EQ(r.error().text(), "unhandled STUN packet");
    }
    EXPECT_EQ(agent->is_controlling(), c.expect_switch ? !before : before);
    bool role_event = false;
    while (auto e = agent->poll_event()) role_event |= e->kind == AgentEvent::Kind::RoleChanged;
    EXPECT_EQ(role_event, c.expect_switch);
  }
}

TEST_F(AgentFixture, UnauthenticatedRoleAttributesFlipNothing) {
  make(true, 5);
  EXPECT_FALSE(agent->handle_read(
      request([](auto& b) { b.add_ice_controlling(~0ull); }, "lufrag:rufrag", "not-the-password-1")));
  EXPECT_TRUE(agent->is_controlling());
  // A success response with a role attribute, even an authentic one, is no conflict.
  auto resp = stun::MessageBuilder(stun::kBindingSuccess, stun::TransactionId::random())
                  .add_ice_controlling(~0ull)
                  .add_message_integrity(stun::short_term_key(kRemotePwd))
                  .add_fingerprint()
                  .build()
                  .value();
  (void)agent->handle_read(datagram(resp));
  auto ind = stun::MessageBuilder(stun::kBindingIndication, stun::TransactionId::random())
                 .add_ice_controlling(~0ull)
                 .add_fingerprint()
                 .build()
                 .value();
  EXPECT_TRUE(agent->handle_read(datagram(ind)));
  EXPECT_TRUE(agent->is_controlling());
  EXPECT_TRUE(drain().empty());
}

TEST_F(AgentFixture, InboundErrorsByStep) {
  make(true);
  // USE-CANDIDATE toward a controlling agent from a peer that does not claim control.
  auto r = agent->handle_read(request([](auto& b) { b.add_use_candidate().add_ice_controlled(1); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected STUN request message");
  // Not on any local candidate.
  r = agent->handle_read(datagram(std::vector<std::uint8_t>(20), kRemote, *SocketAddr::parse("10.0.0.9:1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unhandled STUN packet");
  // Non-STUN from a known candidate refreshes it.
  auto d = datagram(std::vector<std::uint8_t>(19, 0x80));
  d.now = now + 1s;
  r = agent->handle_read(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "non-STUN message from STUN server");
  EXPECT_EQ(agent->remote_candidates()[0].last_received(), now + 1s);
  // Success response from an unknown address.
  auto resp = stun::MessageBuilder(stun::kBindingSuccess, stun::TransactionId::random())
                  .add_message_integrity(stun::short_term_key(kRemotePwd))
                  .add_fingerprint()
                  .build()
                  .value();
  r = agent->handle_read(datagram(resp, *SocketAddr::parse("10.0.0.7:7")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unhandled STUN packet");
  // A Binding error response other than 487 is not acted upon.
  auto err = stun::MessageBuilder(stun::kBindingError, stun::TransactionId::random())
                 .add_error_code(400, "Bad Request")
                 .add_fingerprint()
                 .build()
                 .value();
  r = agent->handle_read(datagram(err));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unhandled STUN packet");
  // From port 5353 it is mDNS, STUN or not; without mDNS it is dropped quietly.
  EXPECT_TRUE(agent->handle_read(
      request([](auto&) {}, "lufrag:rufrag", kLocalPwd, *SocketAddr::parse("10.0.0.2:5353"))));
  EXPECT_TRUE(drain().empty());
  // Garbage with the cookie: decoder error.
  std::vector<std::uint8_t> junk = {0, 1, 0, 4, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(agent->handle_read(datagram(junk)));
}

// The clock advances in 1 ms steps, not by the agent's own tick: the first
// check goes out at once, then one every 200 ms, eight in all; the ninth tick
// fails the pair and sends nothing more.
TEST_F(AgentFixture, PingAllFailsAPairAfterItsRequestLimit) {
  make(false);
  const Instant start = now;
  std::vector<std::int64_t> sent_at;
  std::optional<std::int64_t> failed_at;
  for (std::int64_t ms = 0; ms <= 3000; ++ms) {
    now = start + std::chrono::milliseconds(ms);
    (void)agent->handle_timeout(now);
    for (std::size_t n = count_class(drain(), stun::MessageClass::Request); n > 0; --n) sent_at.push_back(ms);
    if (!failed_at && agent->check_list()[0].state == CandidatePairState::Failed) failed_at = ms;
  }
  EXPECT_EQ(sent_at, (std::vector<std::int64_t>{0, 200, 400, 600, 800, 1000, 1200, 1400}));
  EXPECT_EQ(failed_at, 1600);
}

TEST_F(AgentFixture, RemoteCandidatesAreCapped) {
  make(true);
  for (int i = 0; i < 150; ++i)
    agent->add_remote_candidate(host("10.1.0.1", static_cast<std::uint16_t>(3000 + i)));
  EXPECT_EQ(agent->remote_candidates().size(), IceAgent::kMaxRemoteCandidates);
  EXPECT_EQ(agent->check_list().size(), IceAgent::kMaxRemoteCandidates);
}

// The controlled side selects only a pair whose own check has succeeded.
TEST_F(AgentFixture, ControlledSelectsOnNominationAfterItsOwnCheckSucceeded) {
  make(false);
  auto nominate = [&] { return request([](auto& b) { b.add_use_candidate().add_ice_controlling(1); }); };
  ASSERT_TRUE(agent->handle_read(nominate()));
  auto out = drain();
  EXPECT_EQ(count_class(out, stun::MessageClass::SuccessResponse), 0u);
  ASSERT_EQ(count_class(out, stun::MessageClass::Request), 1u);
  EXPECT_FALSE(agent->selected_pair());

  // The peer answers our triggered check.
  auto answer = stun::MessageBuilder(stun::kBindingSuccess, out[0].transaction_id())
                    .add_xor_address(stun::attr::kXorMappedAddress, kLocal)
                    .add_message_integrity(stun::short_term_key(kRemotePwd))
                    .add_fingerprint()
                    .build()
                    .value();
  ASSERT_TRUE(agent->handle_read(datagram(answer)));
  EXPECT_EQ(agent->check_list()[0].state, CandidatePairState::Succeeded);
  // The same answer again is unknown now.
  (void)agent->handle_read(datagram(answer));
  EXPECT_EQ(agent->check_list()[0].responses_received, 1u);

  ASSERT_TRUE(agent->handle_read(nominate()));
  out = drain();
  EXPECT_EQ(count_class(out, stun::MessageClass::SuccessResponse), 1u);
  EXPECT_EQ(agent->selected_pair(), 0u);
  EXPECT_EQ(agent->state(), ConnectionState::Connected);
}

// A controlling peer that nominates another valid pair later (a browser moving to a
// better one) is followed, so both ends send on the same pair; a nomination of a
// pair whose own check has not succeeded moves nothing.
TEST_F(AgentFixture, ControlledFollowsALaterNominationOfAnotherValidPair) {
  make(false);
  const SocketAddr other = *SocketAddr::parse("10.0.0.5:5000");
  const SocketAddr unchecked = *SocketAddr::parse("10.0.0.6:6000");
  agent->add_remote_candidate(host("10.0.0.5", 5000));
  drain();
  auto checks = tick();
  ASSERT_EQ(checks.size(), 2u);
  ASSERT_TRUE(agent->handle_read(answer(checks[0])));
  ASSERT_TRUE(agent->handle_read(answer(checks[1], other)));
  drain();
  auto nominate = [&](SocketAddr from) {
    return request([](auto& b) { b.add_use_candidate().add_ice_controlling(1); }, "lufrag:rufrag", kLocalPwd,
                   from);
  };
  // Only the events a step raised: the selected pair's remote address, one per change.
  auto selected_changes = [&] {
    std::vector<SocketAddr> out;
    while (auto e = agent->poll_event()) {
      if (e->kind == AgentEvent::Kind::SelectedPairChanged)
        out.push_back(e->selected->second.resolved_addr());
    }
    while (agent->poll_outgoing()) {
    }
    return out;
  };

  ASSERT_TRUE(agent->handle_read(nominate(kRemote)));
  EXPECT_EQ(selected_changes(), std::vector<SocketAddr>{kRemote});
  EXPECT_EQ(agent->selected_pair(), 0u);

  tick(3s);
  ASSERT_TRUE(agent->handle_read(nominate(kRemote)));  // the same pair again: no change
  EXPECT_TRUE(selected_changes().empty());

  ASSERT_TRUE(agent->handle_read(nominate(other)));
  EXPECT_EQ(selected_changes(), std::vector<SocketAddr>{other});
  EXPECT_EQ(agent->selected_pair(), 1u);
  EXPECT_EQ(agent->selected_candidates()->second.resolved_addr(), other);
  // Only the followed pair counts as nominated: the route the statistics report.
  EXPECT_FALSE(agent->check_list()[0].nominated);
  EXPECT_TRUE(agent->check_list()[1].nominated);
  EXPECT_EQ(agent->state(), ConnectionState::Connected);

  agent->add_remote_candidate(host("10.0.0.6", 6000));
  ASSERT_TRUE(agent->handle_read(nominate(unchecked)));
  EXPECT_TRUE(selected_changes().empty());
  EXPECT_EQ(agent->selected_pair(), 1u);
}

// A pending check is kept while it is younger than 4 s when the next one is recorded.
TEST_F(AgentFixture, PendingChecksExpireAfterFourSeconds) {
  struct Case {
    Duration age;
    bool answered;
  } cases[] = {{3900ms, true}, {4000ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    make(false);
    auto first = tick();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(tick(c.age).size(), 1u);  // records the next check, expiring the old ones
    ASSERT_TRUE(agent->handle_read(answer(first[0])));
    EXPECT_EQ(agent->check_list()[0].responses_received, c.answered ? 1u : 0u);
    EXPECT_EQ(agent->check_list()[0].state == CandidatePairState::Succeeded, c.answered);
  }
}

// Of succeeded pairs with equal priority the earlier one in the check list is best.
TEST_F(AgentFixture, BestSucceededPairPrefersTheEarlierOnTies) {
  make(false);
  agent->add_remote_candidate(host("10.0.0.5", 5000));
  drain();
  auto checks = tick();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_FALSE(agent->best_succeeded_pair());
  ASSERT_EQ(agent->check_list()[0].priority(), agent->check_list()[1].priority());
  ASSERT_TRUE(agent->handle_read(answer(checks[1], *SocketAddr::parse("10.0.0.5:5000"))));
  EXPECT_EQ(agent->best_succeeded_pair(), 1u);
  ASSERT_TRUE(agent->handle_read(answer(checks[0])));
  EXPECT_EQ(agent->best_succeeded_pair(), 0u);
}

// An answer from where the check did not go is dropped and uses up its transaction.
TEST_F(AgentFixture, AnswerFromTheWrongSourceUsesUpTheTransaction) {
  make(false);
  agent->add_remote_candidate(host("10.0.0.5", 5000));
  drain();
  auto checks = tick();
  ASSERT_EQ(checks.size(), 2u);
  // The first check went to 10.0.0.2:2000; the answer comes from the other remote.
  ASSERT_TRUE(agent->handle_read(answer(checks[0], *SocketAddr::parse("10.0.0.5:5000"))));
  ASSERT_TRUE(agent->handle_read(answer(checks[0])));
  for (const auto& p : agent->check_list()) {
    EXPECT_EQ(p.responses_received, 0u);
    EXPECT_NE(p.state, CandidatePairState::Succeeded);
  }
}

// The controlling side repeats its nomination every tick until the answer selects
// the pair; then its ticks only keep the pair alive.
TEST_F(AgentFixture, NominationIsRepeatedUntilAnswered) {
  make(true);
  auto check = tick();
  ASSERT_EQ(check.size(), 1u);
  ASSERT_TRUE(agent->handle_read(answer(check[0])));
  auto nominations = drain();  // nominated at once: host candidates wait for nothing
  ASSERT_EQ(nominations.size(), 1u);
  EXPECT_TRUE(nominations[0].has(stun::attr::kUseCandidate));
  EXPECT_EQ(agent->nominated_pair(), 0u);
  for (int i = 0; i < 3; ++i) {
    auto again = tick();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].has(stun::attr::kUseCandidate));
    nominations = again;
  }
  ASSERT_TRUE(agent->handle_read(answer(nominations[0])));
  EXPECT_EQ(agent->selected_pair(), 0u);
  EXPECT_EQ(agent->state(), ConnectionState::Connected);
  drain();
  std::size_t sent = 0;
  for (int i = 0; i < 10; ++i) {
    for (const auto& m : tick()) {
      EXPECT_FALSE(m.has(stun::attr::kUseCandidate));
      ++sent;
    }
  }
  EXPECT_EQ(sent, 1u);  // one keepalive in 2 s
}

TEST_F(AgentFixture, LiteControlledAgentNeverChecksOnItsOwn) {
  IceAgentConfig cfg;
  cfg.local_ufrag = kLocalUfrag;
  cfg.local_pwd = kLocalPwd;
  cfg.lite = true;
  cfg.candidate_types = {CandidateType::Host};
  agent = IceAgent::create(now, cfg, nullptr).value();
  agent->add_local_candidate(host("10.0.0.1", 1000));
  agent->add_remote_candidate(host("10.0.0.2", 2000));
  ASSERT_TRUE(agent->start_checks(now, false, kRemoteUfrag, kRemotePwd));
  drain();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(tick().empty());
}

TEST_F(AgentFixture, ChecksCarryTheAttributesInOrder) {
  make(true, 0x1122334455667788ull);
  now += 200ms;
  (void)agent->handle_timeout(now);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::uint16_t> types;
  for (auto& a : out[0].attributes()) types.push_back(a.type);
  EXPECT_EQ(types, (std::vector<std::uint16_t>{stun::attr::kUsername, stun::attr::kIceControlling,
                                               stun::attr::kPriority, stun::attr::kMessageIntegrity,
                                               stun::attr::kFingerprint}));
  EXPECT_EQ(stun::get_username(out[0]).value(), "rufrag:lufrag");
  EXPECT_EQ(stun::get_tiebreaker(out[0], stun::attr::kIceControlling).value(), 0x1122334455667788ull);
  EXPECT_TRUE(out[0].check_integrity(stun::short_term_key(kRemotePwd)));
}

}  // namespace
}  // namespace zelko::ice

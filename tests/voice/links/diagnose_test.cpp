// Path diagnosis over synthetic statistics reports.
#include "voice/links/diagnose.hpp"

#include <gtest/gtest.h>

namespace zelko::voice::diagnose {
namespace {

using Type = ice::CandidateType;
using State = ReportPair::State;

// A report built entry by entry, in id order.
class ReportBuilder {
 public:
  // The related address and port tell which local socket a reflexive candidate was mapped from.
  // Two mappings of one socket are what the symmetric NAT cases are built on.
  ReportBuilder& ours(const char* id, Type type, const char* address, std::uint16_t port,
                      const char* related = "", std::uint16_t related_port = 0) {
    return candidate(true, id, type, address, port, related, related_port);
  }
  ReportBuilder& theirs(const char* id, Type type, const char* address, std::uint16_t port,
                        const char* related = "", std::uint16_t related_port = 0) {
    return candidate(false, id, type, address, port, related, related_port);
  }
  ReportBuilder& pair(const char* local, const char* remote, State state, bool nominated = false,
                      std::uint64_t sent = 0, double rtt_s = 0) {
    // Pairing the same candidates again repeats the id, and both entries stay in the report. The
    // initializer takes the round trip before the sent count, the reverse of this method's
    // parameters.
    report_.push_back({std::string("pair_") + local + "_" + remote,
                       ReportPair{local, remote, state, nominated, rtt_s, sent}});
    return *this;
  }
  ReportBuilder& other(const char* id) {
    // An entry that is neither candidate nor pair, which the summary has to pass over.
    report_.push_back({id, std::monostate{}});
    return *this;
  }
  // Refers into the builder, so the builder must outlive its use.
  const StatsReport& report() const { return report_; }

 private:
  ReportBuilder& candidate(bool local, const char* id, Type type, const char* address, std::uint16_t port,
                           const char* related, std::uint16_t related_port) {
    ReportCandidate c{local, std::string(address), port, type, related, related_port};
    // An empty text stands for a candidate whose address the report hides, which is not the same
    // as an address of "".
    if (*address == '\0') c.address.reset();
    report_.push_back({id, c});
    return *this;
  }
  StatsReport report_;
};

// Both sides public over IPv4, relayed: the base of the pair tables below.
ReportBuilder public_both_relayed() {
  // Holds candidates but no pairs, and is returned by value, so each test adds its own pairs to
  // its own copy.
  ReportBuilder b;
  b.ours("L1", Type::Host, "192.168.1.10", 50000)
      .ours("L2", Type::ServerReflexive, "198.18.0.1", 40001, "192.168.1.10", 50000)
      .ours("L3", Type::Relay, "198.18.9.9", 60000, "198.18.0.1", 40001)
      .theirs("R1", Type::ServerReflexive, "198.18.5.5", 41000, "10.0.0.2", 5000)
      .theirs("R2", Type::Relay, "198.18.9.9", 60002);
  return b;
}

// A missing summary and a summary without a reason both come out as nullopt; tests that must tell
// them apart call route_summary themselves.
std::optional<PathDiagnosis> why_of(const ReportBuilder& b, bool force_relay = false) {
  const auto s = route_summary(b.report(), force_relay);
  return s ? s->why : std::nullopt;
}

TEST(DiagnoseTest, DirectRouteHasNoWhyWhateverForceRelay) {
  ReportBuilder b;
  b.other("RTCCodec_1")
      .ours("L1", Type::Host, "198.18.0.1", 50000)
      .theirs("R1", Type::ServerReflexive, "2a00::7", 41000)
      .pair("L1", "R1", State::Succeeded, true, 3, 0.0125);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force relay" : "no force");
    const auto s = route_summary(b.report(), force);
    ASSERT_TRUE(s.has_value());
    // 0.0125 s is 12.5 ms and rounds up to 13. The remote IPv6 address gets brackets before its
    // port.
    EXPECT_EQ(*s, (RouteSummary{"[2a00::7]:41000", 13, CandidateKind::Host, CandidateKind::ServerReflexive,
                                std::nullopt}));
  }
}

TEST(DiagnoseTest, NoSummaryWithoutANominatedPair) {
  EXPECT_EQ(route_summary({}, false), std::nullopt);
  ReportBuilder b = public_both_relayed();
  // Succeeded alone is not enough; the pair must also be nominated.
  b.pair("L3", "R2", State::Succeeded);
  EXPECT_EQ(route_summary(b.report(), false), std::nullopt);
}

TEST(DiagnoseTest, RoundTripAndMissingCandidates) {
  struct Case {
    double rtt_s;
    std::optional<std::uint32_t> ms;
  };
  // Zero and negative times mean not measured and give no value, while 0.4 ms is a measurement
  // that rounds to 0. 1e12 s is 1e15 ms, which is capped at the largest 32-bit value instead of
  // wrapping.
  for (const Case c : {Case{0.0125, 13}, Case{0.0004, 0}, Case{0, std::nullopt}, Case{-1, std::nullopt},
                       Case{1e12, 4294967295u}}) {
    SCOPED_TRACE(::testing::Message() << "rtt " << c.rtt_s << " s");
    ReportBuilder b;
    // Neither id is in the report, yet the nominated pair still yields a summary, with an
    // unspecified kind and no remote address.
    b.pair("gone", "missing", State::Succeeded, true, 0, c.rtt_s);
    const auto s = route_summary(b.report(), false);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rtt_ms, c.ms) << c.rtt_s;
    EXPECT_EQ(s->local_kind, CandidateKind::Unspecified);
    EXPECT_EQ(s->remote, std::nullopt);
  }
  // Candidates listed under the stack's prefixed ids, one with its address hidden.
  ReportBuilder b;
  // The pair below says just "a" and "b", so the lookup has to find the candidates under their
  // prefixed ids.
  b.ours("RTCLocalIceCandidate_a", Type::Relay, "", 60000)
      .theirs("RTCRemoteIceCandidate_b", Type::PeerReflexive, "198.18.5.5", 41000)
      .pair("a", "b", State::Succeeded, true);
  const auto s = route_summary(b.report(), true);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->local_kind, CandidateKind::Relay);
  EXPECT_EQ(s->remote, "198.18.5.5:41000");
  // Reason 0 is the relay forced by the setting, passed as true above.
  EXPECT_EQ(s->why, (PathDiagnosis{0, 0}));
  EXPECT_EQ(candidate_stats(b.report(), "a")->second, ":60000");
}

TEST(DiagnoseTest, RelayedRoutesAreExplained) {
  // Our NAT maps one socket to two ports.
  ReportBuilder symmetric = public_both_relayed();
  symmetric.ours("L4", Type::ServerReflexive, "198.18.0.1", 40002, "192.168.1.10", 50000)
      .pair("L3", "R2", State::Succeeded, true);
  EXPECT_EQ(why_of(symmetric), (PathDiagnosis{1, 0}));
  EXPECT_EQ(display_text(*why_of(symmetric)),
            "your router gives every destination a new port (symmetric NAT); direct cannot work");
  // With the relay forced, that reason replaces the NAT finding on the same report.
  EXPECT_EQ(why_of(symmetric, true), (PathDiagnosis{0, 0}));

  ReportBuilder their_symmetric = public_both_relayed();
  their_symmetric.theirs("R3", Type::ServerReflexive, "198.18.5.6", 41000, "10.0.0.2", 5000)
      .pair("L3", "R2", State::Succeeded, true);
  EXPECT_EQ(why_of(their_symmetric), (PathDiagnosis{2, 0}));

  ReportBuilder no_stun;
  // Our only address besides the relay's is private. The relay's own public address does not make
  // our side reachable, so the reason is 3.
  no_stun.ours("L1", Type::Host, "192.168.1.10", 50000)
      .ours("L3", Type::Relay, "198.18.9.9", 60000)
      .theirs("R1", Type::ServerReflexive, "198.18.5.5", 41000)
      .pair("L3", "R1", State::Succeeded, true);
  EXPECT_EQ(why_of(no_stun), (PathDiagnosis{3, 0}));

  ReportBuilder they_private;
  // The mirror case: we have a public host address, they have a private one and a relay, which
  // gives reason 4.
  they_private.ours("L1", Type::Host, "198.18.0.1", 50000)
      .ours("L3", Type::Relay, "198.18.9.9", 60000)
      .theirs("R1", Type::Host, "10.0.0.2", 5000)
      .theirs("R2", Type::Relay, "198.18.9.9", 60002)
      .pair("L3", "R2", State::Succeeded, true);
  EXPECT_EQ(why_of(they_private), (PathDiagnosis{4, 0}));
}

TEST(DiagnoseTest, DirectPairsDecideBetweenUnansweredLateAndStillWaiting) {
  ReportBuilder failed = public_both_relayed();
  // The count is the sum over failed direct pairs, 9 + 9 + 8 = 26. L1 with R1 appears twice and
  // both entries add up, while the 40 checks sent from relay candidate L3 stay out.
  failed.pair("L1", "R1", State::Failed, false, 9)
      .pair("L2", "R1", State::Failed, false, 9)
      .pair("L1", "R1", State::Failed, false, 8)
      .pair("L3", "R1", State::Other, false, 40)  // relayed pairs do not count
      .pair("L3", "R2", State::Succeeded, true);
  EXPECT_EQ(why_of(failed), (PathDiagnosis{5, 26}));
  EXPECT_EQ(display_text(*why_of(failed)),
            "no direct check was answered (26 sent): a firewall or NAT drops them");

  ReportBuilder waiting = public_both_relayed();
  // One undecided direct pair outweighs the failed one. The figure beside reason 7 counts waiting
  // pairs, here 1, not the 2 checks sent.
  waiting.pair("L1", "R1", State::Failed, false, 9)
      .pair("L2", "R1", State::Other, false, 2)
      .pair("L3", "R2", State::Succeeded, true);
  EXPECT_EQ(why_of(waiting), (PathDiagnosis{7, 1}));

  ReportBuilder late = public_both_relayed();
  // The direct pair succeeded but was not nominated, so the relay stays the route and the reason
  // is 6.
  late.pair("L3", "R2", State::Succeeded, true).pair("L2", "R1", State::Succeeded);
  EXPECT_EQ(why_of(late), (PathDiagnosis{6, 0}));

  ReportBuilder no_pairs = public_both_relayed();
  // With no direct pair in the report the reason is the same as for unanswered checks, with 0
  // sent.
  no_pairs.pair("L3", "R2", State::Succeeded, true);
  EXPECT_EQ(why_of(no_pairs), (PathDiagnosis{5, 0}));
}

TEST(DiagnoseTest, TheLowerRankOfTwoFamiliesWins) {
  // IPv4: our NAT is symmetric (rank 4); IPv6: a direct pair still waits (rank 1).
  ReportBuilder b;
  // Each family is judged by itself. L1 and L2 map one IPv4 socket to two ports, and L6 with R6 is
  // a direct IPv6 pair still undecided, so the result is reason 7 with one waiting pair.
  b.ours("L1", Type::ServerReflexive, "198.18.0.1", 40001, "192.168.1.10", 50000)
      .ours("L2", Type::ServerReflexive, "198.18.0.1", 40002, "192.168.1.10", 50000)
      .ours("L6", Type::Host, "2a00::1", 50000)
      .ours("L3", Type::Relay, "198.18.9.9", 60000)
      .theirs("R1", Type::ServerReflexive, "198.18.5.5", 41000)
      .theirs("R6", Type::Host, "2a00::2", 41000)
      .pair("L6", "R6", State::Other, false, 4)
      .pair("L3", "R1", State::Succeeded, true);
  EXPECT_EQ(why_of(b), (PathDiagnosis{7, 1}));

  // Equal ranks keep the IPv4 result: our NAT is symmetric on IPv4, theirs on IPv6 (both rank 4).
  ReportBuilder equal;
  equal.ours("L1", Type::ServerReflexive, "198.18.0.1", 40001, "192.168.1.10", 50000)
      .ours("L2", Type::ServerReflexive, "198.18.0.1", 40002, "192.168.1.10", 50000)
      .ours("L6", Type::ServerReflexive, "2a00::1", 50000)
      .ours("L3", Type::Relay, "198.18.9.9", 60000)
      .theirs("R1", Type::Host, "198.18.5.5", 41000)
      .theirs("R7", Type::ServerReflexive, "2a00::2", 41001, "fd00::2", 5000)
      .theirs("R8", Type::ServerReflexive, "2a00::2", 41002, "fd00::2", 5000)
      .pair("L3", "R1", State::Succeeded, true);
  // Asked for IPv6 alone, R7 and R8 give reason 2: one socket, fd00::2 port 5000, seen on ports
  // 41001 and 41002. This shows that the next line really settles a tie.
  EXPECT_EQ(classify(gather_path(equal.report()), Family::V6), (PathDiagnosis{2, 0}));
  EXPECT_EQ(why_of(equal), (PathDiagnosis{1, 0}));
}

TEST(DiagnoseTest, AddressTexts) {
  struct Case {
    const char* text;
    Family family;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", Family::V4, true},
      {"8.8.8.8:53", Family::V4, false},
      {"10.1.2.3", Family::V4, false},
      {"172.31.255.255", Family::V4, false},
      {"172.32.0.1", Family::V4, true},
      {"100.64.0.1", Family::V4, false},
      {"100.128.0.1", Family::V4, true},
      {"169.254.1.1", Family::V4, false},
      {"192.0.2.1", Family::V4, false},
      {"192.0.3.1", Family::V4, true},
      {"198.51.100.1", Family::V4, false},
      {"203.0.113.1", Family::V4, false},
      {"224.0.0.1", Family::V4, false},
      {"239.255.255.255", Family::V4, false},
      {"0.0.0.0", Family::V4, false},
      {"255.255.255.255", Family::V4, false},
      {"2001:db8::1", Family::V6, false},
      {"2a00::1", Family::V6, true},
      {"[2a00::1]", Family::V6, true},
      {"[[2a00::1]]", Family::Any, true},
      {"[2a00::1]:5000", Family::V6, false},
      {"2002::1", Family::V6, false},
      {"2001::1", Family::V6, false},
      {"2001:1::1", Family::V6, true},
      {"fd00::1", Family::V6, false},
      {"::ffff:8.8.8.8", Family::V4, false},
      {"fe80::1", Family::V6, false},
      {"host.local", Family::Any, false},
      {"", Family::Any, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_family(c.text), c.family) << c.text;
    EXPECT_EQ(is_public_address(c.text), c.is_public) << c.text;
  }
  EXPECT_EQ(host_port("2a00::1", 5), "[2a00::1]:5");
  // Brackets already there are not doubled.
  EXPECT_EQ(host_port("[2a00::1]", 5), "[2a00::1]:5");
  EXPECT_EQ(host_port("8.8.8.8", 5), "8.8.8.8:5");
  // An empty address leaves just the port, the same form as the ":60000" of the hidden candidate
  // above.
  EXPECT_EQ(host_port("", 5), ":5");
}

}  // namespace
}  // namespace zelko::voice::diagnose

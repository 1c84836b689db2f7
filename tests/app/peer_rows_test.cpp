#include "app/peer_rows.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "voice/model/call_record.hpp"

namespace zc = zelko::zelko_call;
namespace engine = zelko::voice::engine;
using ::testing::HasSubstr;
using zelko::protocol::User;
using zelko::protocol::UserId;
using zelko::voice::model::Role;
using zelko::voice::model::Roommate;
using Clock = std::chrono::steady_clock;
using Roommates = std::map<UserId, Roommate>;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kStart = Clock::now();

// In the room with us since `since`; `left`: the friend left it at `parted`.
Roommate mate(Clock::time_point since, Role role = Role::Caller, std::optional<Clock::time_point> parted = {},
              bool left = false) {
  return Roommate{since, parted, left, role};
}

engine::PeerRoute route(engine::CandidateKind local, engine::CandidateKind remote,
                        std::optional<std::uint32_t> rtt = std::nullopt) {
  return engine::PeerRoute{"203.0.113.5:40000", rtt, local, remote};
}

engine::event::PeerStats stats(UserId user, std::uint64_t received, float level, std::uint64_t delivered) {
  engine::event::PeerStats s;
  s.user = user;
  s.received = received;
  s.level = level;
  s.delivered = delivered;
  return s;
}

}  // namespace

TEST(PeerRows, CountersCoverEveryConnectionAndLevelsCountOnlyHeardAudio) {
  zc::PeerRows rows;
  zc::apply_peer_stats(rows, stats(UserId(5), 100, 0.0f, 5), kStart);     // level 0: -90, not counted
  zc::apply_peer_stats(rows, stats(UserId(5), 90, 0.001f, 5), kStart);    // -60 dB, counted
  zc::apply_peer_stats(rows, stats(UserId(5), 95, 0.001f, 0), kStart);    // nothing delivered: not counted
  zc::apply_peer_stats(rows, stats(UserId(5), 95, 0.00005f, 5), kStart);  // about -86 dB: not counted
  const auto& row = rows.at(UserId(5));
  EXPECT_EQ(row.received, 195u) << "90 after 100 is a new connection: 100 + 95";
  EXPECT_EQ(row.level_count, 1u);
  EXPECT_NEAR(row.level_sum, -60.0, 1e-4);
  EXPECT_FALSE(row.last_link) << "a friend seen only in statistics has no link state";
  EXPECT_EQ(zc::level_db(0.0f), -90.0);
  EXPECT_EQ(zc::level_db(1e-9f), -90.0);
  EXPECT_EQ(zc::level_db(std::numeric_limits<float>::quiet_NaN()), -90.0);
}

TEST(PeerRows, RouteTextAndKinds) {
  EXPECT_EQ(zc::route_text(std::nullopt), "?");
  EXPECT_EQ(zc::route_text(route(engine::CandidateKind::Host, engine::CandidateKind::ServerReflexive)),
            "host\u2192srflx 203.0.113.5:40000");
  EXPECT_EQ(zc::route_text(route(engine::CandidateKind::Relay, engine::CandidateKind::Host, 12)),
            "relay\u2192host 203.0.113.5:40000 12 ms");
}

TEST(PeerSummary, RowsInIdOrderWithLeftFriendsAndConnectedCount) {
  zc::PeerRows rows;
  zc::apply_link(rows, {UserId(7), engine::LinkState::Connected});
  auto s7 = stats(UserId(7), 500, 0.1f, 400);
  s7.route = route(engine::CandidateKind::Relay, engine::CandidateKind::Relay, 30);
  s7.concealed = 4;
  zc::apply_peer_stats(rows, s7, kStart);
  zc::apply_link(rows, {UserId(-2), engine::LinkState::Connected});  // connected, nothing received
  zc::apply_link(rows, {UserId(3), engine::LinkState::Connecting});

  Roommates mates;
  mates.emplace(UserId(7), mate(kStart - 20s));
  mates.emplace(UserId(3), mate(kStart - 1s, Role::Callee));
  mates.emplace(UserId(-2), mate(kStart - 20s, Role::Callee, kStart - 2s, true));  // it left
  mates.emplace(UserId(9), mate(kStart - 1s, Role::Callee));                       // no engine event yet
  zc::NameTable names;
  zc::remember_name(names, User{UserId(7), "ann"});

  const auto summary = zc::summarize_peers(rows, mates, names, kStart);
  ASSERT_EQ(summary.rows.size(), 4u);
  EXPECT_EQ(
      summary.rows[0],
      "user#-2: connected (left) role=Callee route=? received=0 concealed=0 late=0 mean_level_db=-90.0");
  EXPECT_EQ(summary.rows[1],
            "user#3: connecting role=Callee route=? received=0 concealed=0 late=0 mean_level_db=-90.0");
  EXPECT_EQ(
      summary.rows[2],
      "ann: connected role=Caller route=relay\u2192relay 203.0.113.5:40000 30 ms received=500 concealed=4 "
      "late=0 mean_level_db=-20.0");
  EXPECT_EQ(summary.rows[3],
            "user#9: ? role=Callee route=? received=0 concealed=0 late=0 mean_level_db=-90.0");
  EXPECT_EQ(summary.connected, 1u);
  EXPECT_EQ(summary.failed, 0u) << "nobody was in the room long enough to be expected";
  EXPECT_FALSE(summary.all_relayed) << "friends without a route are not relayed";

  const auto unknown = zc::summarize_peers(rows, {}, names, kStart);
  EXPECT_THAT(unknown.rows[2], HasSubstr("ann: connected (left) role=?")) << "a friend the model never had";
}

// Our room ended (the server lost our session, another session took over): the
// friends did not leave, and their rows keep the roles their links had.
TEST(PeerSummary, FriendsOfARoomWeLostDidNotLeave) {
  zc::PeerRows rows;
  for (int id : {4, 5}) {
    zc::apply_link(rows, {UserId(id), engine::LinkState::Connected});
    zc::apply_peer_stats(rows, stats(UserId(id), 300, 0.1f, 300), kStart - 1s);
  }
  Roommates mates;
  mates.emplace(UserId(4), mate(kStart - 30s, Role::Caller, kStart - 1s));
  mates.emplace(UserId(5), mate(kStart - 30s, Role::Callee, kStart - 1s));
  const auto summary = zc::summarize_peers(rows, mates, {}, kStart);
  ASSERT_EQ(summary.rows.size(), 2u);
  EXPECT_THAT(summary.rows[0], HasSubstr("user#4: connected role=Caller "));
  EXPECT_THAT(summary.rows[1], HasSubstr("user#5: connected role=Callee "));
  EXPECT_EQ(summary.connected, 2u);
}

TEST(PeerSummary, FailedLinksOfFriendsStillInTheRoomAreCounted) {
  zc::PeerRows rows;
  zc::apply_link(rows, {UserId(2), engine::LinkState::Failed});      // in the room, never heard
  zc::apply_link(rows, {UserId(3), engine::LinkState::Failed});      // failed, then left
  zc::apply_link(rows, {UserId(4), engine::LinkState::Connecting});  // joined in the last seconds
  zc::apply_link(rows, {UserId(6), engine::LinkState::Connected});   // connected, nothing came, failed
  zc::apply_link(rows, {UserId(6), engine::LinkState::Failed});
  Roommates mates;
  for (int id : {2, 4, 6}) mates.emplace(UserId(id), mate(kStart - 2s));
  mates.emplace(UserId(3), mate(kStart - 2s, Role::Caller, kStart - 1s, true));
  const auto summary = zc::summarize_peers(rows, mates, {}, kStart);
  EXPECT_EQ(summary.connected, 0u);
  EXPECT_EQ(summary.failed, 2u);
  for (auto& [id, m] : mates) m.parted = kStart;  // our room ended
  EXPECT_EQ(zc::summarize_peers(rows, mates, {}, kStart).failed, 0u) << "outside a room nobody is expected";
}

// Without --expect-peers, a friend in the room with us for as long as a link
// gets before its first redial, and never heard, was expected, whatever state
// its link stopped in; one that came in the last seconds or left was not.
TEST(PeerSummary, AFriendInTheRoomLongEnoughAndNeverHeardFailsTheCall) {
  const auto redial = zelko::voice::model::VoiceModel::kFirstRedial;
  struct Case {
    const char* what;
    std::optional<engine::LinkState> last;  // none: no Link event at all
    Clock::duration in_room;                // before the end
    bool left;
    std::uint64_t received;
    bool connected;
    bool failed;
  } cases[] = {
      {"answer never came", engine::LinkState::Signaling, 30s, false, 0, false, true},
      {"offer never read: no link", std::nullopt, 30s, false, 0, false, true},
      {"checks never succeeded", engine::LinkState::Connecting, 30s, false, 0, false, true},
      {"connected, no packet came", engine::LinkState::Connected, 30s, false, 0, false, true},
      {"just long enough", engine::LinkState::Connecting, redial, false, 0, false, true},
      {"joined 3 s before the end", engine::LinkState::Connecting, 3s, false, 0, false, false},
      {"joined 3 s before the end, no link yet", std::nullopt, 3s, false, 0, false, false},
      {"left early", engine::LinkState::Signaling, 30s, true, 0, false, false},
      {"heard", engine::LinkState::Connected, 30s, false, 400, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zc::PeerRows rows;
    if (c.last) {
      zc::apply_link(rows, {UserId(5), *c.last});
      zc::apply_peer_stats(rows, stats(UserId(5), c.received, 0.1f, c.received), kStart - 1s);
    }
    Roommates mates;
    const auto since = kStart - c.in_room;
    mates.emplace(UserId(5), c.left ? mate(since, Role::Caller, kStart - 1s, true) : mate(since));
    const auto summary = zc::summarize_peers(rows, mates, {}, kStart);
    ASSERT_EQ(summary.rows.size(), 1u) << "every friend of the room has a row";
    EXPECT_EQ(summary.connected, c.connected ? 1u : 0u);
    EXPECT_EQ(summary.failed, c.failed ? 1u : 0u);
    const auto v = zc::verdict(zc::EndReason::None, summary, std::nullopt, false);
    EXPECT_EQ(v.kind, c.failed ? zc::Verdict::Kind::NotEnoughPeers : zc::Verdict::Kind::Pass);
    if (c.failed) {
      EXPECT_EQ(v.expected, 1u);
    }
    // Asked for, the count is what was asked.
    EXPECT_EQ(zc::verdict(zc::EndReason::None, summary, 0, false).kind, zc::Verdict::Kind::Pass);
    EXPECT_EQ(zc::verdict(zc::EndReason::None, summary, 1, false).kind,
              c.connected ? zc::Verdict::Kind::Pass : zc::Verdict::Kind::NotEnoughPeers);
  }
}

// A friend heard once counts as connected with audio unless its link is down at
// the end and nothing came from it for the last 5 s before the end, or before
// its last statistics when it has left the room; or unless it was not heard
// for most of its time in the call (the call record's count, whatever the link
// did at the end).
TEST(PeerSummary, AFriendHeardOnceIsLostWhenItsLinkIsDownAndSilentAtTheEnd) {
  struct Case {
    const char* what;
    engine::LinkState last;
    Clock::duration silent;  // from its last growing count to the end
    bool in_room;
    Clock::duration seen;  // its last statistics, from its last growing count
    bool mostly_unheard;
    bool connected;
  } cases[] = {
      {"up at the end, silent (muted)", engine::LinkState::Connected, 20s, true, 20s, false, true},
      {"dropped a moment ago", engine::LinkState::Disconnected, 4s, true, 4s, false, true},
      {"disconnected and silent for 5 s", engine::LinkState::Disconnected, 5s, true, 5s, false, false},
      {"failed for good", engine::LinkState::Failed, 40s, true, 40s, false, false},
      {"dialled again, not up yet", engine::LinkState::Connecting, 12s, true, 12s, false, false},
      {"hung up: its connection closed, then it left", engine::LinkState::Disconnected, 30s, false, 1s, false,
       true},
      {"dead for 10 s, then it left", engine::LinkState::Connecting, 30s, false, 10s, false, false},
      {"up and heard at the end, not heard for most of the call", engine::LinkState::Connected, 0s, true, 0s,
       true, false},
      {"dropped a moment ago, not heard for most of the call", engine::LinkState::Disconnected, 4s, true, 4s,
       true, false},
      {"left, not heard for most of the call", engine::LinkState::Disconnected, 30s, false, 1s, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zc::PeerRows rows;
    zc::apply_link(rows, {UserId(5), engine::LinkState::Connected});
    zc::apply_peer_stats(rows, stats(UserId(5), 200, 0.1f, 200), kStart - 1s);
    zc::apply_peer_stats(rows, stats(UserId(5), 300, 0.1f, 300), kStart);
    zc::apply_peer_stats(rows, stats(UserId(5), 300, 0.1f, 0), kStart + c.seen);  // nothing new
    if (c.last != engine::LinkState::Connected) zc::apply_link(rows, {UserId(5), c.last});
    Roommates mates;
    mates.emplace(UserId(5),
                  c.in_room ? mate(kStart - 60s) : mate(kStart - 60s, Role::Caller, kStart + c.seen, true));
    zc::RoomOthers others;
    if (c.mostly_unheard) others.mostly_unheard = {UserId(5)};
    const auto summary = zc::summarize_peers(rows, mates, {}, kStart + c.silent, others);
    EXPECT_EQ(summary.connected, c.connected ? 1u : 0u);
    EXPECT_EQ(summary.failed, c.connected ? 0u : 1u);
    for (const auto expect : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
      const auto v = zc::verdict(zc::EndReason::None, summary, expect, false);
      EXPECT_EQ(v.kind, c.connected ? zc::Verdict::Kind::Pass : zc::Verdict::Kind::NotEnoughPeers);
    }
  }
}

TEST(PeerSummary, ARebuiltLinkCountingFromZeroIsHeardAgain) {
  zc::PeerRows rows;
  zc::apply_link(rows, {UserId(5), engine::LinkState::Connected});
  zc::apply_peer_stats(rows, stats(UserId(5), 900, 0.1f, 900), kStart);
  zc::apply_peer_stats(rows, stats(UserId(5), 0, 0.1f, 0), kStart + 8s);  // the new link's first report
  zc::apply_peer_stats(rows, stats(UserId(5), 250, 0.1f, 250), kStart + 10s);
  zc::apply_link(rows, {UserId(5), engine::LinkState::Disconnected});  // a moment ago, at the end
  Roommates mates;
  mates.emplace(UserId(5), mate(kStart - 60s));
  const auto summary = zc::summarize_peers(rows, mates, {}, kStart + 12s);
  EXPECT_EQ(summary.connected, 1u);
  EXPECT_EQ(rows.at(UserId(5)).received, 1150u) << "the row counts both links";
}

// A link rebuilt twice: the row's received, concealed and late cover the whole
// call, and say what the call summary says for the same statistics.
TEST(PeerRows, ARebuiltLinkAddsUpAsTheCallSummaryDoes) {
  struct Step {
    std::uint64_t received, concealed, late;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Step total;
  };
  const Case cases[] = {
      {"one link", {{100, 5, 1}, {300, 10, 2}}, {300, 10, 2}},
      {"rebuilt from 0", {{100, 5, 1}, {363, 10, 2}, {0, 0, 0}, {50, 2, 0}, {205, 4, 1}}, {568, 14, 3}},
      {"rebuilt twice, the first report of a link already counting",
       {{900, 40, 3}, {2000, 60, 5}, {30, 1, 0}, {1200, 9, 1}, {20, 1, 0}, {352, 3, 3}},
       {3552, 72, 9}},
      {"a rebuilt link that never grows again", {{500, 20, 2}, {0, 0, 0}, {0, 0, 0}}, {500, 20, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zc::PeerRows rows;
    zelko::voice::model::CallRecord record;
    record.start(zelko::voice::Instant{});
    for (const auto& step : c.steps) {
      auto s = stats(UserId(5), step.received, 0.1f, step.received);
      s.concealed = step.concealed;
      s.late = step.late;
      zc::apply_peer_stats(rows, s, kStart);
      record.on_peer_stats(s, kStart);
    }
    const auto& row = rows.at(UserId(5));
    EXPECT_EQ(row.received, c.total.received);
    EXPECT_EQ(row.concealed, c.total.concealed);
    EXPECT_EQ(row.late, c.total.late);
    const auto report = record.finish(zelko::voice::Instant{} + 30s);
    ASSERT_TRUE(report && report->friends.size() == 1u);
    EXPECT_EQ(report->friends[0].received, row.received);
    EXPECT_EQ(report->friends[0].concealed, row.concealed);
    EXPECT_EQ(report->friends[0].late, row.late);
  }
}

TEST(Verdict, OrderOfChecks) {
  using Kind = zc::Verdict::Kind;
  const zc::PeerSummary none{{}, 0, true};
  const zc::PeerSummary one_direct{{"x"}, 1, false};
  const zc::PeerSummary one_relayed{{"x"}, 1, true};
  const zc::PeerSummary all_failed{{"x", "y"}, 0, false, 2};
  const zc::PeerSummary one_of_two{{"x", "y"}, 1, true, 1};
  const std::optional<std::uint64_t> unset;
  const zc::OurSide fine;
  const zc::OurSide stuck{false, true};
  const zc::OurSide no_devices{true, false};
  struct Case {
    zc::EndReason end;
    zc::PeerSummary peers;
    std::optional<std::uint64_t> expect;
    bool force_relay;
    zc::OurSide ours;
    Kind kind;
    int status;
    std::uint64_t expected;
  } cases[] = {
      {zc::EndReason::Lost, one_relayed, 0, false, fine, Kind::SessionEnded, 1, 0},
      {zc::EndReason::Refused, one_relayed, 5, true, stuck, Kind::SessionEnded, 2, 0},
      {zc::EndReason::None, one_direct, 2, true, fine, Kind::NotEnoughPeers, 1, 2},
      {zc::EndReason::None, one_direct, 1, true, fine, Kind::NotRelayed, 1, 0},
      {zc::EndReason::None, none, 0, true, fine, Kind::Pass, 0,
       0},  // no friend: the relay check does not apply
      {zc::EndReason::None, none, unset, false, fine, Kind::Pass, 0, 0},
      {zc::EndReason::None, one_relayed, 1, true, fine, Kind::Pass, 0, 0},
      {zc::EndReason::None, one_direct, unset, false, fine, Kind::Pass, 0, 0},
      // Every link failed: no PASS without --expect-peers, as asked with it.
      {zc::EndReason::None, all_failed, unset, false, fine, Kind::NotEnoughPeers, 1, 2},
      {zc::EndReason::None, one_of_two, unset, true, fine, Kind::NotEnoughPeers, 1, 2},
      {zc::EndReason::None, all_failed, 0, false, fine, Kind::Pass, 0, 0},
      {zc::EndReason::None, one_of_two, 1, false, fine, Kind::Pass, 0, 0},
      // A friend heard while our devices never opened: we sent and played nothing.
      {zc::EndReason::None, one_direct, unset, false, no_devices, Kind::NoAudio, 1, 0},
      {zc::EndReason::None, one_direct, 1, false, no_devices, Kind::NoAudio, 1, 0},
      {zc::EndReason::None, one_direct, 2, false, no_devices, Kind::NotEnoughPeers, 1, 2},
      {zc::EndReason::None, none, unset, false, no_devices, Kind::Pass, 0, 0},  // nobody to call
      // A stuck engine fails what would pass and keeps any other failure.
      {zc::EndReason::None, one_direct, 1, false, stuck, Kind::EngineStuck, 1, 0},
      {zc::EndReason::None, one_direct, 2, false, stuck, Kind::NotEnoughPeers, 1, 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto v = zc::verdict(c.end, c.peers, c.expect, c.force_relay, c.ours);
    EXPECT_EQ(v.kind, c.kind) << "case " << i;
    EXPECT_EQ(v.status, c.status) << "case " << i;
    if (c.kind == Kind::NotEnoughPeers) {
      EXPECT_EQ(v.expected, c.expected) << "case " << i;
    }
  }
}

TEST(Verdict, Lines) {
  zelko::log::set_filter(zelko::log::Filter::info());
  ::testing::internal::CaptureStderr();
  zc::log_verdict({zc::Verdict::Kind::NotEnoughPeers, 1, 2}, {{"x"}, 1, false});
  zc::log_verdict({zc::Verdict::Kind::Pass, 0}, {{"x"}, 1, false});
  zc::log_verdict({zc::Verdict::Kind::SessionEnded, 1}, {});
  zc::log_verdict({zc::Verdict::Kind::EngineStuck, 1}, {});
  zc::log_verdict({zc::Verdict::Kind::NoAudio, 1}, {{"x"}, 1, false});
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("ERROR FAIL: not enough peers connected with audio connected=1 expected=2\n"));
  EXPECT_THAT(out, HasSubstr("INFO PASS connected=1\n"));
  EXPECT_THAT(out, HasSubstr("ERROR FAIL: the session ended early\n"));
  EXPECT_THAT(out, HasSubstr("ERROR FAIL: the voice engine did not stop in time\n"));
  EXPECT_THAT(out, HasSubstr("ERROR FAIL: our audio devices never opened\n"));
}

// A room of many: rows for the friend heard and for friends in the room, up to
// the bound, and one line for the rest; members left out of links still count
// for the verdict as friends in the room never heard.
TEST(PeerSummary, ARoomOfManyIsNamedUpToTheBoundAndTheRestCounted) {
  const std::size_t bound = zc::kSummaryRows;
  zc::PeerRows rows;
  Roommates mates;
  zc::apply_link(rows, {UserId(5000), engine::LinkState::Connected});  // the friend, highest id of all
  zc::apply_peer_stats(rows, stats(UserId(5000), 500, 0.1f, 500), kStart);
  mates.emplace(UserId(5000), mate(kStart - 30s));
  for (int i = 0; i < 100; ++i) {  // in the room 30 s, never heard
    zc::apply_link(rows, {UserId(1000 + i), engine::LinkState::Signaling});
    mates.emplace(UserId(1000 + i), mate(kStart - 30s));
  }
  for (int i = 0; i < 20; ++i)  // left, never heard
    mates.emplace(UserId(i), mate(kStart - 30s, Role::Caller, kStart - 10s, true));
  std::vector<std::pair<UserId, Clock::time_point>> left_out;
  for (int i = 0; i < 50; ++i) left_out.emplace_back(UserId(3000 + i), kStart - 30s);
  for (int i = 0; i < 10; ++i) left_out.emplace_back(UserId(4000 + i), kStart - 2s);  // came just now

  const auto summary = zc::summarize_peers(rows, mates, {}, kStart, {7, left_out});
  ASSERT_EQ(summary.rows.size(), bound);
  EXPECT_THAT(summary.rows.back(), HasSubstr("user#5000: connected role=Caller"))
      << "the friend heard has a row";
  for (const auto& row : summary.rows) EXPECT_THAT(row, ::testing::Not(HasSubstr("(left)")));
  EXPECT_EQ(summary.connected, 1u);
  EXPECT_EQ(summary.failed, 100u + 50u) << "in the room long enough and never heard, with a link or without";
  EXPECT_EQ(summary.unlisted.friends, 100 - (bound - 1) + 20 + 7 + 60);
  EXPECT_EQ(summary.unlisted.in_room, 100 - (bound - 1) + 60);
  EXPECT_EQ(summary.unlisted.parted, 20u + 7u);
  EXPECT_EQ(summary.unlisted.heard, 0u);
  EXPECT_EQ(zc::verdict(zc::EndReason::None, summary, std::nullopt, false).expected, 151u);

  zelko::log::set_filter(zelko::log::Filter::info());
  ::testing::internal::CaptureStderr();
  zc::log_peer_summary(summary);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<std::ptrdiff_t>(bound + 1));
  EXPECT_THAT(log,
              HasSubstr(fmt::format("INFO more friends than the peer summary names friends={} in_room={} "
                                    "parted=27 heard=0\n",
                                    summary.unlisted.friends, summary.unlisted.in_room)));
}

// A friend the model forgot (never heard, and it no longer keeps it) loses its row.
TEST(PeerRows, RowsOfForgottenFriendsGo) {
  zc::PeerRows rows;
  zc::apply_link(rows, {UserId(1), engine::LinkState::Connected});
  zc::apply_peer_stats(rows, stats(UserId(1), 50, 0.1f, 50), kStart);  // heard: stays
  zc::apply_link(rows, {UserId(2), engine::LinkState::Connecting});    // kept by the model: stays
  zc::apply_link(rows, {UserId(3), engine::LinkState::Connected});     // forgotten: goes
  zc::forget_rows(rows, [](UserId id) { return id == UserId(2); });
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.contains(UserId(1)));
  EXPECT_TRUE(rows.contains(UserId(2)));
}

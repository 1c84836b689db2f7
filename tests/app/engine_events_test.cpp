/*
 * Feeds hand-made engine events to the app's event handler and checks what comes out: the returned
 * rehearsal start, the frames sent, the kept state and the lines on stderr. Harness owns all that
 * the handler works on and carries its state from one feed to the next, so the order of feeds
 * within a test matters. Event times are passed in rather than read from a clock, so deadlines can
 * be compared exactly. The last two tests skip the handler and log link notices directly.
 */
#include "app/engine_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"

namespace zc = zelko::zelko_call;
namespace engine = zelko::voice::engine;
namespace ev = zelko::voice::engine::event;
using ::testing::HasSubstr;
using zelko::protocol::ClientMsg;
using zelko::protocol::UserId;
using namespace std::chrono_literals;

namespace {

// Goes through the real command line parser, so the tests also depend on the option names. A parse
// that ends in Exit marks the test failed but does not stop it; default Args are returned instead.
zc::Args event_args(std::vector<std::string> extra) {
  std::vector<std::string> argv{"zelko-call", "--username", "ann", "--password", "pw"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = zc::Args::parse_from(argv);
  if (auto* e = std::get_if<zc::Args::Exit>(&r)) ADD_FAILURE() << e->text;
  return std::get_if<zc::Args>(&r) ? std::get<zc::Args>(r) : zc::Args{};
}

struct Harness {
  explicit Harness(std::vector<std::string> extra) : args(event_args(std::move(extra))) {
    // Nothing reads this channel until take_sent, so a test must feed fewer than 64 signals
    // between reads if it wants to see them all.
    auto [tx, rx] = zelko::bounded_channel<ClientMsg>(64);
    frames = tx;
    sent = std::move(rx);
  }
  zc::Args args;
  zelko::voice::model::VoiceModel model{UserId(1)};
  zc::NameTable names;
  std::optional<zelko::net::ws::FrameSender> frames;
  zelko::Receiver<ClientMsg> sent;
  engine::EngineConfig config;
  zc::EventState state;
  zc::CallClock::time_point t0 = zc::CallClock::time_point{} + 10h;

  zc::RehearsalStart feed(engine::EngineEvent e, zc::CallClock::duration at = {}) {
    // The context is rebuilt for each event, while state, model and names live on in the harness.
    // The time of the event is t0 + at, and t0 itself is handed over as the context's last member.
    zc::EventContext ctx{args, model, names, frames, nullptr, config, std::nullopt, t0};
    return zc::handle_engine_event(state, ctx, std::move(e), t0 + at);
  }
  // Empties the channel without waiting. The messages are moved out, so a second call returns just
  // what was sent since the first.
  std::vector<ClientMsg> take_sent() {
    std::vector<ClientMsg> out;
    for (;;) {
      auto [s, v] = sent.try_recv();
      if (!v) return out;
      out.push_back(std::move(*v));
    }
  }
};

// The line is pasted into the JSON text unescaped, so it must hold no quotes or backslashes.
ev::Signal ice_to(std::int64_t user, std::string line) {
  return ev::Signal{ClientMsg::RtcIce{UserId(user), R"({"candidate":")" + line + R"(","sdpMid":"0"})"}};
}

}  // namespace

TEST(EngineEvents, FirstConnectedLinkArmsRehearsalsOnce) {
  Harness h(
      {"--switch-after", "5", "--echo-heard-after", "7", "--kill-sockets-after", "3", "--drop-after", "4"});
  const auto first = h.feed(ev::Link{UserId(2), engine::LinkState::Connecting});
  EXPECT_FALSE(first.kill_sockets_after);
  const auto armed = h.feed(ev::Link{UserId(2), engine::LinkState::Connected}, 2s);
  EXPECT_EQ(armed.kill_sockets_after, 3u);
  ASSERT_TRUE(armed.drop_after_for);
  // The 4 is the value of --drop-after. No option above gives the 10, so it is a default.
  EXPECT_EQ(*armed.drop_after_for, (std::pair<std::uint64_t, std::uint64_t>{4, 10}));
  // Both deadlines count from the moment the link connected, not from t0: 2 s + 5 s = 7 s here,
  // and 2 s + 7 s = 9 s below.
  EXPECT_EQ(h.state.switch_at, h.t0 + 7s);
  EXPECT_EQ(h.state.echo_heard_at, h.t0 + 9s);

  // Had this second connection armed the switch again, it would stand at 4 s + 5 s = 9 s; it must
  // stay at 7 s.
  const auto second = h.feed(ev::Link{UserId(3), engine::LinkState::Connected}, 4s);
  EXPECT_FALSE(second.kill_sockets_after);
  EXPECT_FALSE(second.drop_after_for);
  EXPECT_EQ(h.state.switch_at, h.t0 + 7s);
  EXPECT_TRUE(h.state.peers.at(UserId(2)).ever_connected);
  EXPECT_EQ(h.state.peers.at(UserId(2)).last_link, engine::LinkState::Connected);
}

TEST(EngineEvents, FakeCandidateFollowsOnlyTheFirstCandidateToEachFriend) {
  Harness h({"--fake-candidate", "198.51.100.99"});
  const std::string line = "candidate:1 1 udp 2122260223 203.0.113.9 61000 typ host";
  h.feed(ice_to(2, line));
  h.feed(ice_to(2, line));
  h.feed(ice_to(3, "candidate:1 1 udp"));  // cannot be rewritten: nothing extra, ever
  h.feed(ice_to(3, line));
  const auto sent = h.take_sent();
  // Four candidates in, five out: the first to friend 2, its fake, the second to friend 2, then
  // both to friend 3. The first line to friend 3 uses up that friend's one chance although no fake
  // came of it.
  ASSERT_EQ(sent.size(), 5u);
  const auto& fake = std::get<ClientMsg::RtcIce>(sent[1].value);
  EXPECT_EQ(fake.to, UserId(2));
  EXPECT_THAT(fake.candidate, HasSubstr("2130706431 198.51.100.99 61000 typ host"));
  // The second real candidate goes out unchanged right behind the fake.
  EXPECT_EQ(std::get<ClientMsg::RtcIce>(sent[2].value).candidate,
            std::get<ClientMsg::RtcIce>(sent[0].value).candidate);
}

// In a room, signalling the engine still makes for a link the model no longer
// holds (closed a moment ago) is dropped: it would only queue ahead of the friends'.
TEST(EngineEvents, InARoomSignallingGoesOnlyToLinkedFriends) {
  Harness h({});
  // Joining matters: the test above never joins, and there signals to friends the model does not
  // know all go out.
  h.model.join(zelko::protocol::ChannelId(3), h.t0);
  zelko::protocol::ServerMsg::VoiceRoster roster;
  roster.channel_id = zelko::protocol::ChannelId(3);
  // The roster names us (user 1) as well, which leaves friend 2 as the one link. The offer and
  // candidate to 3 and the answer to 4 must then vanish.
  roster.members = {UserId(2), UserId(1)};
  h.model.on_server_message(zelko::protocol::ServerMsg{roster}, h.t0);
  h.feed(ev::Signal{ClientMsg::RtcOffer{UserId(3), "o"}});
  h.feed(ev::Signal{ClientMsg::RtcOffer{UserId(2), "o"}});
  h.feed(ice_to(3, "candidate:1 1 udp 2122260223 203.0.113.9 61000 typ host"));
  h.feed(ev::Signal{ClientMsg::RtcAnswer{UserId(4), "a"}});
  const auto sent = h.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<ClientMsg::RtcOffer>(sent[0].value).to, UserId(2));
}

TEST(EngineEvents, ConsoleLines) {
  Harness h({});
  zc::remember_name(h.names, {UserId(2), "bob"});
  zelko::log::set_filter(zelko::log::Filter::info());
  ::testing::internal::CaptureStderr();
  h.feed(ev::EchoGuard{40, true});
  h.feed(ev::EchoGuard{0, false});
  h.feed(ev::LinkRebuilt{UserId(2), engine::RebuildHow::NewConnection});
  ev::PeerStats s;
  s.user = UserId(2);
  s.received = 100;
  s.delivered = 90;
  // Four buffered frames are reported as 40 ms, so a frame counts as 10 ms.
  s.buffer_frames = 4;
  // An amplitude of 0.001 is 20 * log10(0.001) = -60 dB.
  s.level = 0.001f;
  s.route =
      engine::PeerRoute{"203.0.113.5:4000", 12, engine::CandidateKind::Host, engine::CandidateKind::Relay};
  h.feed(s, 3s);
  h.feed(ev::VoiceError{std::nullopt, "boom"});
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("INFO echo guard: our microphone hears our speakers leaking=true lag_ms=40\n"));
  EXPECT_THAT(out, HasSubstr("INFO echo guard: our microphone no longer hears our speakers leaking=false"));
  EXPECT_THAT(out, HasSubstr("INFO voice link rebuild peer=bob how="));
  EXPECT_THAT(out, HasSubstr("INFO report t=3 peer=bob route="));
  // A relay at one end is enough for kind=relay: our own candidate here is Host.
  EXPECT_THAT(out, HasSubstr("kind=relay rtt_ms=12"));
  EXPECT_THAT(out, HasSubstr("buffer_ms=40 level_db=-60.0\n"));
  EXPECT_THAT(out, HasSubstr("WARN voice error peer=none message=boom\n"));
  // The report also feeds the friend's row for the closing summary; its level counts because audio
  // was delivered.
  EXPECT_EQ(h.state.peers.at(UserId(2)).level_count, 1u);
}

TEST(LinkNotices, LostBackAndReportLines) {
  namespace model = zelko::voice::model;
  // Left empty, so the lines fall back to user#4.
  zc::NameTable names;
  zelko::log::set_filter(zelko::log::Filter::info());
  ::testing::internal::CaptureStderr();
  zc::log_link_notice({UserId(4), model::LinkLost{"no packets for 5 s", model::LinkCause::quiet()}}, names);
  zc::log_link_notice({UserId(4), model::LinkBack{2.5f, std::nullopt, model::LinkCause::quiet()}}, names);
  // With a rebuild in the notice, the line adds how the link was made anew and how long that took
  // (1.5 s of the 3.0 s).
  zc::log_link_notice(
      {UserId(4), model::LinkBack{3.0f, model::LinkRebuild{engine::RebuildHow::NewConnection, 1.5f},
                                  model::LinkCause::lossy()}},
      names);
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(
      out,
      HasSubstr("WARN voice link lost: their side went quiet; no packets for 5 s peer=user#4 why=quiet\n"));
  EXPECT_THAT(out, HasSubstr("INFO voice link back after 2.5 s peer=user#4 why=quiet\n"));
  EXPECT_THAT(
      out, HasSubstr("INFO voice link back after 3.0 s (new connection took 1.5 s) peer=user#4 why=lossy\n"));
}

// The report's own lines are lines; the friend's name, from the server, stays in its field.
TEST(LinkNotices, AReportIsLinesUnderItsEntry) {
  namespace model = zelko::voice::model;
  zc::NameTable names;
  // The part after the line break is shaped like a log entry, so printing the name raw would put a
  // false entry in the log.
  zc::remember_name(names, zelko::protocol::User{UserId(4), "eve\n2026-01-01T00:00:00Z ERROR forged"});
  zelko::log::set_filter(zelko::log::Filter::info());
  ::testing::internal::CaptureStderr();
  zc::log_link_notice(
      {UserId(4), model::LinkReport{"voice link down 4.0 s: x\nt recv conc rtt buf relay\n-1 0 0 - 60 d"}},
      names);
  const auto out = ::testing::internal::GetCapturedStderr();
  // Line breaks in the report start indented lines, while the one in the name is escaped inside
  // quotes. The peer field follows the report's last line.
  EXPECT_THAT(out, HasSubstr(" INFO voice link report:\n"
                             "            voice link down 4.0 s: x\n"
                             "    t recv conc rtt buf relay\n"
                             "    -1 0 0 - 60 d peer=\"eve\\n2026-01-01T00:00:00Z ERROR forged\"\n"));
}

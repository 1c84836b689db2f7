// The call loop and the end of the call against a scripted voice engine (a
// body of our own behind the real engine handle) and a session channel fed
// by the test.
#include "app/call_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "voice/records/command.hpp"

namespace zc = zelko::zelko_call;
namespace engine = zelko::voice::engine;
namespace ev = zelko::voice::engine::event;
namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zelko::net::ws::SessionEvent;
using zelko::protocol::Channel;
using zelko::protocol::ChannelId;
using zelko::protocol::ChannelKind;
using zelko::protocol::ClientMsg;
using zelko::protocol::ServerMsg;
using zelko::protocol::User;
using zelko::protocol::UserId;
using namespace std::chrono_literals;

namespace {

zc::Args loop_args(std::vector<std::string> extra) {
  std::vector<std::string> argv{"zelko-call", "--username", "ann", "--password", "pw"};
  if (std::find(extra.begin(), extra.end(), "--seconds") == extra.end())
    extra.insert(extra.end(), {"--seconds", "1"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = zc::Args::parse_from(argv);
  if (auto* e = std::get_if<zc::Args::Exit>(&r)) ADD_FAILURE() << e->text;
  return std::get_if<zc::Args>(&r) ? std::get<zc::Args>(r) : zc::Args{};
}

// The first word of a command's debug form: "Start", "CloseAll", ...
std::string command_name(const engine::EngineCommand& c) {
  const std::string text = engine::debug_text(c);
  std::size_t n = 0;
  while (n < text.size() && std::isalnum(static_cast<unsigned char>(text[n]))) ++n;
  return text.substr(0, n);
}

// A voice engine that records its commands and sends the events it is given
// once it has seen a command of the named kind.
struct ScriptedEngine {
  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<engine::VoiceConfig> starts;
  std::deque<std::pair<std::string, engine::EngineEvent>> script;  // after this command, this event
  bool end_early = false;                                          // the body returns after the first command
  std::atomic<bool> stuck{false};                                  // Shutdown is taken only once this clears
  std::atomic<bool> body_ended{false};                             // the body no longer touches this

  engine::EngineBody body() {
    return [this](engine::VoiceConfig, zelko::Receiver<engine::EngineCommand> rx,
                  zelko::Sender<engine::EngineEvent> tx) {
      for (;;) {
        auto [state, command] = rx.try_recv();
        if (state == zelko::RecvState::Empty) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (state == zelko::RecvState::Closed) {
          body_ended = true;
          return;
        }
        const auto name = command_name(*command);
        std::unique_lock lock(mutex);
        commands.push_back(name);
        while (!script.empty() && script.front().first == name) {
          (void)tx.try_send(std::move(script.front().second));
          script.pop_front();
        }
        if (name == "Shutdown" || end_early) {
          lock.unlock();
          while (stuck.load()) std::this_thread::sleep_for(1ms);
          body_ended = true;
          return;
        }
      }
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return commands;
  }
};

ServerMsg ready_msg(std::vector<Channel> channels) {
  ServerMsg::Ready r;
  r.proto_version = 2;
  r.me = User{UserId(1), "ann"};
  r.online = {User{UserId(2), "bob"}};
  r.channels = std::move(channels);
  return ServerMsg{std::move(r)};
}

std::vector<Channel> usual_channels() {
  return {Channel{ChannelId(100), "general", ChannelKind::Text, 0},
          Channel{ChannelId(101), "Lounge", ChannelKind::Voice, 1}};
}

// Server messages as fast as the loop takes them, until it is gone.
asio::awaitable<void> flood_session(zelko::Sender<SessionEvent> tx) {
  for (std::int64_t i = 0;; ++i) {
    // Built first: no braced temporaries inside a co_await (GCC 12).
    SessionEvent event{SessionEvent::Server{
        ServerMsg{ServerMsg::Presence{User{UserId(1000 + i % 50), "crowd"}, true, std::nullopt}}}};
    if (!co_await tx.send(std::move(event))) break;
  }
}

// The session's side of the frame channel: one frame per `every`.
asio::awaitable<void> read_frames(zelko::Receiver<ClientMsg> rx, std::chrono::milliseconds every,
                                  std::vector<std::string>& out) {
  for (;;) {
    if (every > 0ms) {
      asio::steady_timer t(co_await asio::this_coro::executor, every);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto msg = co_await rx.recv();
    if (!msg) break;
    out.push_back(msg->to_json());
  }
}

struct CallRun {
  int status = -1;
  std::vector<std::string> frames;  // JSON of every frame the session got, in order
  std::string log;
};

// Runs one call: the session events are queued before it starts; the frame
// channel of `frame_room` is read by a task that takes one frame per `read_every`.
CallRun run_one(const zc::Args& args, ScriptedEngine& fake, std::vector<SessionEvent> session,
                bool session_ends = false, std::size_t frame_room = 64,
                std::chrono::milliseconds read_every = 0ms, std::function<void(zc::CallSettings&)> tune = {},
                bool flood = false) {
  asio::io_context io;
  auto [events_tx, events_rx] = zelko::bounded_channel<SessionEvent>(128);
  auto [frames_tx, frames_rx] = zelko::bounded_channel<ClientMsg>(frame_room);
  (void)events_tx.try_send(SessionEvent{SessionEvent::Connected{frames_tx}});
  frames_tx = zelko::Sender<ClientMsg>();
  for (auto& e : session) (void)events_tx.try_send(std::move(e));
  std::optional<zelko::Sender<SessionEvent>> keep;
  if (!session_ends)
    keep = std::move(events_tx);
  else
    events_tx = zelko::Sender<SessionEvent>();

  zc::CallSettings settings;
  settings.start_engine = [&fake](engine::VoiceConfig config) {
    {
      std::lock_guard lock(fake.mutex);
      fake.starts.push_back(config);
    }
    return engine::start_with(std::move(config), fake.body());
  };
  settings.leave_grace = 10ms;
  settings.mix_wait = 10ms;
  if (tune) tune(settings);

  CallRun out;
  if (flood && keep) {
    asio::co_spawn(io, flood_session(*keep), asio::detached);
  }
  asio::co_spawn(io, zc::run_call(args, engine::EngineConfig{}, UserId(1), std::move(events_rx), settings),
                 [&](std::exception_ptr, int status) {
                   out.status = status;
                   keep.reset();
                 });
  asio::co_spawn(io, read_frames(std::move(frames_rx), read_every, out.frames), asio::detached);
  ::testing::internal::CaptureStderr();
  io.run_for(30s);
  out.log = ::testing::internal::GetCapturedStderr();
  return out;
}

std::vector<SessionEvent> server(std::vector<ServerMsg> msgs) {
  std::vector<SessionEvent> out;
  for (auto& m : msgs) out.push_back(SessionEvent{SessionEvent::Server{std::move(m)}});
  return out;
}

std::string tag_of(const std::string& json) {
  const auto at = json.find("\"t\":\"");
  return at == std::string::npos ? json : json.substr(at + 5, json.find('"', at + 5) - at - 5);
}

}  // namespace

TEST(CallLoop, ReadyStartsTheEnginePostsAndJoinsInOrder) {
  ScriptedEngine fake;
  const auto args = loop_args({"--activity", "chess", "--say", "hi", "--say-repeat", "3", "--no-echo-guard",
                               "--remember-relayed", "7,3,7", "--silent"});
  auto r = run_one(args, fake, server({ready_msg(usual_channels())}));
  EXPECT_EQ(r.status, 0) << r.log;
  ASSERT_GE(r.frames.size(), 6u) << r.log;
  EXPECT_EQ(r.frames[0], R"({"t":"activity","d":{"name":"chess"}})");
  EXPECT_EQ(r.frames[1], R"({"t":"msg_send","d":{"channel_id":100,"content":"hi #1"}})");
  EXPECT_EQ(r.frames[2], R"({"t":"msg_send","d":{"channel_id":100,"content":"hi #2"}})");
  EXPECT_EQ(r.frames[3], R"({"t":"msg_send","d":{"channel_id":100,"content":"hi #3"}})");
  EXPECT_EQ(tag_of(r.frames[4]), "voice_join");
  EXPECT_EQ(tag_of(r.frames.back()), "voice_leave");
  // Straight commands first, then the join's audio start with the silent gain;
  // the end leaves (CloseAll, Stop) before the engine is told to shut down.
  EXPECT_THAT(fake.seen(), ElementsAre("SetEchoGuard", "SetRelayedFriends", "Start", "SetOutputGain",
                                       "ReportStats", "CloseAll", "Stop", "Shutdown"));
  EXPECT_THAT(r.log, HasSubstr("INFO posting --say text channel=general times=3"));
  EXPECT_THAT(r.log, HasSubstr("INFO joining voice channel=Lounge id=101"));
  EXPECT_THAT(r.log, HasSubstr("INFO status t=0 channel="));
  EXPECT_THAT(r.log, HasSubstr("INFO PASS connected=0"));
}

TEST(CallLoop, ASecondReadyJoinsAgainWithoutASecondEngine) {
  ScriptedEngine fake;
  auto second = ready_msg(usual_channels());
  std::get<ServerMsg::Ready>(second.value).ice = {
      zelko::protocol::IceServer{{"stun:198.51.100.9:3478"}, {}, {}}};
  auto r =
      run_one(loop_args({"--say", "hi"}), fake, server({ready_msg(usual_channels()), std::move(second)}));
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(fake.starts.size(), 1u);
  std::size_t posts = 0;
  for (const auto& f : r.frames) posts += tag_of(f) == "msg_send";
  EXPECT_EQ(posts, 2u);
  std::size_t ice_lines = 0;
  for (std::size_t at = 0; (at = r.log.find("INFO ice ", at)) != std::string::npos; ++at) ++ice_lines;
  EXPECT_EQ(ice_lines, 1u);
  EXPECT_THAT(r.log, Not(HasSubstr("198.51.100.9")));
}

TEST(CallLoop, NoVoiceChannelRefusesTheCallUnposted) {
  ScriptedEngine fake;
  auto r = run_one(loop_args({"--say", "hi", "--activity", "chess", "--channel", "attic"}), fake,
                   server({ready_msg(usual_channels())}));
  EXPECT_EQ(r.status, 2) << r.log;
  EXPECT_THAT(r.log, HasSubstr("ERROR no such voice channel wanted=attic"));
  EXPECT_THAT(r.log, HasSubstr("ERROR FAIL: the session ended early"));
  for (const auto& f : r.frames) EXPECT_NE(tag_of(f), "msg_send") << f;
  for (const auto& f : r.frames) EXPECT_NE(tag_of(f), "activity") << f;
  // The engine had started and is shut down all the same.
  EXPECT_THAT(fake.seen(), ElementsAre("ReportStats", "Shutdown"));
}

TEST(CallLoop, AHugeSayRepeatNeverHoldsBackTheJoin) {
  ScriptedEngine fake;
  // A frame channel of 4 read slowly: the posts wait for room instead of pushing the join out.
  auto r = run_one(loop_args({"--say", "x", "--say-repeat", "200"}), fake,
                   server({ready_msg(usual_channels())}), false, 4, 1ms);
  EXPECT_EQ(r.status, 0) << r.log;
  std::size_t join_at = r.frames.size(), posts = 0;
  std::uint64_t next = 1;
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    if (tag_of(r.frames[i]) == "voice_join" && join_at == r.frames.size()) join_at = i;
    if (tag_of(r.frames[i]) != "msg_send") continue;
    ++posts;
    EXPECT_THAT(r.frames[i], HasSubstr("\"x #" + std::to_string(next++) + "\"")) << "posts keep their order";
  }
  EXPECT_LE(join_at, 17u) << "the join comes right after the first posts";
  EXPECT_GT(posts, 16u);
  EXPECT_THAT(r.log, Not(HasSubstr("could not send frame")));
}

TEST(CallLoop, EndsOfTheCallAndTheirStatus) {
  struct Case {
    const char* title;
    bool session_ends;
    bool engine_ends;
    std::optional<std::string> fails_to_start;
    int status;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"server connection lost", true, false, std::nullopt, 1, "ERROR lost the server connection"},
      {"engine stopped", false, true, std::nullopt, 1, "ERROR voice engine stopped"},
      {"engine cannot start", false, false, "no thread", 2, "ERROR voice engine error=\"no thread\""},
  };
  for (const auto& c : cases) {
    ScriptedEngine fake;
    fake.end_early = c.engine_ends;
    auto tune = [&](zc::CallSettings& s) {
      if (c.fails_to_start)
        s.start_engine = [&](engine::VoiceConfig) -> zelko::Result<engine::EngineHandle> {
          return zelko::fail(*c.fails_to_start);
        };
    };
    auto r = run_one(loop_args({"--seconds", "20"}), fake, server({ready_msg(usual_channels())}),
                     c.session_ends, 64, 0ms, tune);
    EXPECT_EQ(r.status, c.status) << c.title << "\n" << r.log;
    EXPECT_THAT(r.log, HasSubstr(c.line)) << c.title;
    EXPECT_THAT(r.log, HasSubstr("ERROR FAIL: the session ended early")) << c.title;
  }
}

// A friend heard gives PASS, too few fail; so does a friend heard while our own
// devices never opened (no sound server: we sent and played nothing). Bob is in
// the room before his link reports, so no tick of the model forgets his row.
TEST(CallLoop, PeersHeardGivePassAndTooFewFail) {
  struct Case {
    const char* expect;
    bool devices_open;
    int status;
    const char* line;
  };
  for (const auto& [expect, devices_open, status, line] : std::vector<Case>{
           {"1", true, 0, "INFO PASS connected=1"},
           {"2", true, 1, "ERROR FAIL: not enough peers connected with audio connected=1 expected=2"},
           {"1", false, 1, "ERROR FAIL: our audio devices never opened"}}) {
    SCOPED_TRACE(std::string("--expect-peers ") + expect + (devices_open ? "" : ", no devices"));
    ScriptedEngine fake;
    if (devices_open) fake.script.emplace_back("Start", ev::AudioOpen{"Zelko_Mic", "Zelko_Null"});
    fake.script.emplace_back("Call", ev::Link{UserId(2), engine::LinkState::Connected});
    engine::PeerStats stats;
    stats.user = UserId(2);
    stats.received = 120;
    stats.delivered = 120;
    stats.level = 0.1f;
    fake.script.emplace_back("Call", ev::PeerStats{stats});
    ServerMsg::VoiceRoster roster;
    roster.channel_id = ChannelId(101);
    roster.members = {UserId(2), UserId(1)};  // ahead of us: we call him
    auto r = run_one(loop_args({"--expect-peers", expect}), fake,
                     server({ready_msg(usual_channels()), ServerMsg{std::move(roster)}}));
    EXPECT_EQ(r.status, status) << r.log;
    EXPECT_THAT(r.log, HasSubstr(line));
    EXPECT_THAT(r.log, HasSubstr("INFO peer summary row=\"bob: connected role=Caller route=? received=120"));
    EXPECT_THAT(r.log, HasSubstr("INFO peer peer=bob link=connected"));
  }
}

// A friend in the room whose link failed (a wrong fingerprint, say) is no
// PASS without --expect-peers; one who left or is still connecting is not counted.
TEST(CallLoop, AFailedLinkOfAFriendInTheRoomFailsTheCall) {
  struct Case {
    const char* title;
    std::vector<UserId> members;  // the roster after the join
    engine::LinkState last;
    std::vector<std::string> extra;
    int status;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"failed, in the room",
       {UserId(2), UserId(1)},
       engine::LinkState::Failed,
       {},
       1,
       "ERROR FAIL: not enough peers connected with audio connected=0 expected=1"},
      {"failed, then left", {UserId(1)}, engine::LinkState::Failed, {}, 0, "INFO PASS connected=0"},
      {"still connecting",
       {UserId(2), UserId(1)},
       engine::LinkState::Connecting,
       {},
       0,
       "INFO PASS connected=0"},
      {"failed, --expect-peers 0",
       {UserId(2), UserId(1)},
       engine::LinkState::Failed,
       {"--expect-peers", "0"},
       0,
       "INFO PASS connected=0"},
  };
  for (const auto& c : cases) {
    ScriptedEngine fake;
    // Bob in the room is ahead of us: his link reports once we call him, after the roster.
    const bool bob_stays = std::ranges::count(c.members, UserId(2)) != 0;
    fake.script.emplace_back(bob_stays ? "Call" : "Start", ev::Link{UserId(2), c.last});
    ServerMsg::VoiceRoster roster;
    roster.channel_id = ChannelId(101);
    roster.members = c.members;
    auto r = run_one(loop_args(c.extra), fake,
                     server({ready_msg(usual_channels()), ServerMsg{std::move(roster)}}));
    EXPECT_EQ(r.status, c.status) << c.title << "\n" << r.log;
    EXPECT_THAT(r.log, HasSubstr(c.line)) << c.title;
  }
}

// The end asks the engine for its figures once more before the rows and the
// summary: a call shorter than the engine's first second, or a process that
// was stopped across its end, has nothing else to show.
TEST(CallLoop, TheEndTakesTheEnginesLastFigures) {
  struct Case {
    const char* title;
    const char* seconds;
    bool gap;  // the last snapshot holds a 10 s gap between our audio frames
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases = {
      {"a 1 s call",
       "1",
       false,
       {"INFO peer summary row=\"bob: connected role=Caller route=host→host 198.51.100.7:5000 received=80",
        "bob: received 80, lost 0", "direct\n", "INFO PASS connected=1"}},
      {"stopped across the end",
       "4",
       true,
       {"received=80", "longest gap 10000 ms", "detectors: audio stood still 10 s",
        "flagged: our voice did not go out for 10 s: our audio stood still"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScriptedEngine fake;
    fake.script.emplace_back("Start", ev::AudioOpen{"Zelko_Mic", "Zelko_Null"});
    fake.script.emplace_back("Call", ev::Link{UserId(2), engine::LinkState::Connected});
    if (c.gap) {
      engine::AudioStats audio;
      audio.frames = 400;
      audio.max_gap_us = 10'000'000;
      fake.script.emplace_back("ReportStats", ev::AudioStats{audio});
    }
    engine::PeerStats stats;
    stats.user = UserId(2);
    stats.route = engine::PeerRoute{"198.51.100.7:5000", std::nullopt, engine::CandidateKind::Host,
                                    engine::CandidateKind::Host};
    stats.received = 80;
    stats.delivered = 80;
    fake.script.emplace_back("ReportStats", ev::PeerStats{stats});
    ServerMsg::VoiceRoster roster;
    roster.channel_id = ChannelId(101);
    roster.members = {UserId(2), UserId(1)};
    auto r = run_one(loop_args({"--seconds", c.seconds}), fake,
                     server({ready_msg(usual_channels()), ServerMsg{std::move(roster)}}));
    EXPECT_EQ(r.status, 0) << r.log;
    for (const char* line : c.lines) EXPECT_THAT(r.log, HasSubstr(line));
    const auto seen = fake.seen();
    EXPECT_LT(std::find(seen.begin(), seen.end(), "ReportStats"),
              std::find(seen.begin(), seen.end(), "CloseAll"))
        << "the figures come before the links close";
  }
}

// The summary tells how often the server connection dropped and how long it was
// down, also when --reconnect brought it back; a session the server ended for
// good ends the call with its reason in the verdict.
TEST(CallLoop, ServerConnectionDropsAndTheirEnd) {
  struct Case {
    const char* title;
    std::vector<std::string> after_ready;  // "down", "back" or "ended"
    int status;
    const char* line;
    double min_down_s;  // what the drops line must at least say, or below 0 for no drops line
  };
  const std::vector<Case> cases = {
      {"dropped and back", {"down", "back"}, 0, "INFO PASS", 0.0},
      {"twice, still down at the end",
       {"down", "back", "down"},
       0,
       "server connection dropped 2 times, down ",
       0.9},
      {"ended for good",
       {"ended"},
       1,
       "ERROR FAIL: the session ended early reason=\"server closed: signed in elsewhere\"",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScriptedEngine fake;
    auto events = server({ready_msg(usual_channels())});
    for (const auto& step : c.after_ready) {
      if (step == "down") {
        events.push_back(SessionEvent{SessionEvent::Down{"connection closed"}});
      } else if (step == "back") {
        auto [frames, gone] = zelko::bounded_channel<ClientMsg>(64);
        events.push_back(SessionEvent{SessionEvent::Connected{std::move(frames)}});
      } else {
        events.push_back(SessionEvent{SessionEvent::Ended{"server closed: signed in elsewhere"}});
      }
    }
    auto r = run_one(loop_args({}), fake, std::move(events));
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_THAT(r.log, HasSubstr(c.line));
    const auto drops = r.log.find("server connection dropped");
    if (c.min_down_s < 0) {
      EXPECT_EQ(drops, std::string::npos) << r.log;
      continue;
    }
    ASSERT_NE(drops, std::string::npos) << r.log;
    const auto down = r.log.find(", down ", drops);
    ASSERT_NE(down, std::string::npos);
    EXPECT_GE(std::stod(r.log.substr(down + 7)), c.min_down_s) << r.log.substr(drops, 60);
  }
}

// The engine stays stuck until the call has ended: an end that waited for it
// would not come at all (run_one gives up after 30 s with no status).
TEST(CallLoop, AStuckEngineCannotHangTheEnd) {
  ScriptedEngine fake;
  fake.stuck = true;
  auto r = run_one(loop_args({}), fake, server({ready_msg(usual_channels())}), false, 64, 0ms,
                   [](zc::CallSettings& s) { s.engine_stop_limit = 200ms; });
  EXPECT_FALSE(fake.body_ended) << "the end waited for the engine";
  fake.stuck = false;
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_THAT(r.log, HasSubstr("ERROR the voice engine did not stop in time"));
  EXPECT_THAT(r.log, HasSubstr("ERROR FAIL: the voice engine did not stop in time"));  // as the status says
  EXPECT_THAT(r.log, Not(HasSubstr("PASS")));
  // The stuck body was left running: it must end before `fake` goes.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!fake.body_ended && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fake.body_ended);
}

// The deadlines start with the first connected link and fire once, however
// often links come back; the talk/pause cycle mutes and unmutes in turn.
TEST(CallLoop, RehearsalDeadlinesFireOnceAndThePauseCycleAlternates) {
  ScriptedEngine fake;
  for (auto state :
       {engine::LinkState::Connected, engine::LinkState::Disconnected, engine::LinkState::Connected})
    fake.script.emplace_back("Start", ev::Link{UserId(2), state});
  auto r = run_one(loop_args({"--seconds", "2", "--echo-heard-after", "0", "--switch-after", "0",
                              "--pause-cycle", " 300 : +300 "}),
                   fake, server({ready_msg(usual_channels())}));
  EXPECT_EQ(r.status, 0) << r.log;
  std::size_t echo_heard = 0;
  for (const auto& f : r.frames) echo_heard += tag_of(f) == "echo_heard";
  EXPECT_EQ(echo_heard, 1u);
  std::size_t switches = 0, mutes = 0;
  for (const auto& c : fake.seen()) {
    switches += c == "SwitchDevices";
    mutes += c == "SetMuted";
  }
  EXPECT_EQ(switches, 1u);
  // 2 s of 300 ms phases: about six flips, fewer when a loaded machine holds the loop back.
  EXPECT_GE(mutes, 2u);
  EXPECT_LE(mutes, 7u);
  EXPECT_THAT(r.log, HasSubstr("INFO pressing I hear echo (--echo-heard-after)"));
  EXPECT_THAT(r.log, HasSubstr("INFO switching the call to other devices (--switch-after)"));
}

// A server that never stops talking cannot keep the call from its end.
TEST(CallLoop, ABusySessionStarvesNoTimer) {
  ScriptedEngine fake;
  const auto began = std::chrono::steady_clock::now();
  auto r = run_one(loop_args({}), fake, server({ready_msg(usual_channels())}), false, 64, 0ms, {}, true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // a 1 s call; a starved timer never ends it
  EXPECT_EQ(r.status, 0) << r.log.substr(0, 2000);
  EXPECT_THAT(r.log, HasSubstr("INFO status t=0"));
  EXPECT_THAT(r.log, HasSubstr("INFO PASS connected=0"));
}

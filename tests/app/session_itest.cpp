/*
 * Drives the session task against a local server and checks the events it reports. A test spawns
 * the task with a live connection and the harness's event sender, takes the opening events, then
 * makes the server restart, drop, close or send text through its control calls. Events are read in
 * order with h.next(), so each has to be taken before the one behind it can be checked. As the
 * task holds the only sender, a closed channel shows that it has ended. The last test checks the
 * blackout arithmetic alone, with no server.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "../server/local_server.hpp"
#include "../server/session_harness.hpp"
#include "app/blackout.hpp"
#include "app/session_task.hpp"

using namespace zelko;
namespace zt = zelko::testing;
using net::ws::SessionEvent;
using ::testing::StartsWith;
using zt::as;

namespace {

// A short retry delay keeps the reconnect tests from waiting long.
zelko_call::SessionTaskSettings quick() {
  zelko_call::SessionTaskSettings s;
  s.retry_delay = std::chrono::milliseconds(200);
  return s;
}

// Connects ann and spawns the session task, which takes the only event sender.
void spawn_task(zt::SessionHarness& h, const zt::LocalServer& server, bool reconnect,
                zelko_call::SessionTaskSettings settings = quick()) {
  const std::string token = zt::token_for(server.url(), "ann");
  auto conn = h.connect(server.url(), token);
  ASSERT_TRUE(conn);
  // The event sender is moved out of the harness, so a harness can serve one task only.
  boost::asio::co_spawn(h.io(),
                        zelko_call::session_task(std::move(*conn), std::move(h.events_tx), server.url(),
                                                 token, reconnect, std::move(settings)),
                        boost::asio::detached);
}

// Takes the two events that open a session, in order: Connected, then a first server message. If
// either is wrong the test is marked as failed but goes on, and without Connected the caller gets
// an empty sender.
net::ws::FrameSender take_connected(zt::SessionHarness& h) {
  auto e = h.next();
  auto* c = as<SessionEvent::Connected>(e);
  EXPECT_NE(c, nullptr);
  auto ready = h.next();
  EXPECT_NE(as<SessionEvent::Server>(ready), nullptr);
  return c ? c->frames : net::ws::FrameSender{};
}

}  // namespace

TEST(SessionTask, ReconnectsAfterARestartWithANewFrameSender) {
  zt::LocalServer server;
  zt::SessionHarness h;
  spawn_task(h, server, true);
  auto first = take_connected(h);
  server.control("restart", R"({"down":1.5})");
  auto down = h.next();
  ASSERT_NE(as<SessionEvent::Down>(down), nullptr);
  EXPECT_EQ(as<SessionEvent::Down>(down)->reason, "server closed: restarting");
  // The old session's sender refuses everything until the new Connected.
  auto refused = first.try_send(protocol::ClientMsg::VoiceLeave{});
  // A set result means refusal, with the error first; an unset one, as for the second sender
  // below, means the frame was accepted.
  ASSERT_TRUE(refused);
  EXPECT_EQ(try_send_error_text(refused->first), "send failed because receiver is gone");
  auto second = take_connected(h);
  EXPECT_FALSE(second.try_send(protocol::ClientMsg::MsgSend{protocol::ChannelId{100}, "back", {}}));
  auto echoed = h.next();
  ASSERT_NE(as<SessionEvent::Server>(echoed), nullptr);
  EXPECT_TRUE(
      std::holds_alternative<protocol::ServerMsg::MsgNew>(as<SessionEvent::Server>(echoed)->msg.value));
}

TEST(SessionTask, RefusedReconnectEndsWithUnauthorized) {
  zt::LocalServer server;
  zt::SessionHarness h;
  spawn_task(h, server, true);
  auto frames = take_connected(h);
  // Set before the drop, so that the reconnect attempt already meets the refusal.
  server.control("ws", R"({"refuse":100})");
  server.control("drop", R"({"user":"ann"})");
  EXPECT_NE(as<SessionEvent::Down>(h.next()), nullptr);
  EXPECT_NE(as<SessionEvent::Unauthorized>(h.next()), nullptr);
  EXPECT_FALSE(h.next(std::chrono::seconds(2)));  // the task ended: the channel is closed
  // An empty h.next() could also be a time-out; the Closed state tells the two apart.
  EXPECT_EQ(h.events.try_recv().first, RecvState::Closed);
}

// Without --reconnect every end is the last; with it, a close the server made
// on purpose (the account signed in elsewhere) is too: coming back would only
// throw the other session out. The task tells why and closes the channel.
TEST(SessionTask, ASessionEndedForGoodEndsTheTaskWithItsReason) {
  struct Case {
    bool reconnect;
    const char* close;
    const char* reason;
  };
  // Without reconnect even 1012, the close code for a service restart, is final. A close without a
  // reason gets the fixed text in the last row.
  const std::vector<Case> cases = {
      {false, R"({"user":"ann","reason":"bye"})", "server closed: bye"},
      {false, R"({"user":"ann","code":1012,"reason":"restarting"})", "server closed: restarting"},
      {true, R"({"user":"ann","code":4000,"reason":"signed in elsewhere"})",
       "server closed: signed in elsewhere"},
      {true, R"({"user":"ann","code":1000})", "server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    zt::LocalServer server;
    zt::SessionHarness h;
    spawn_task(h, server, c.reconnect);
    auto frames = take_connected(h);
    server.control("close", c.close);
    auto ended = h.next();
    ASSERT_NE(as<SessionEvent::Ended>(ended), nullptr);
    EXPECT_EQ(as<SessionEvent::Ended>(ended)->reason, c.reason);
    EXPECT_FALSE(h.next()) << "no Down, no second session";
    EXPECT_EQ(h.events.try_recv().first, RecvState::Closed);
  }
}

TEST(SessionTask, BlackoutFreezesTheSessionAndKeepsFramesInOrder) {
  zt::LocalServer server;
  zt::SessionHarness h;
  const auto installed = SteadyClock::now();
  auto settings = quick();
  // The window counts from installed, not from the start of the session, since the callback
  // captures that one time point.
  settings.freeze_for_session = [installed] { return zelko_call::with_blackout({installed, {{1, 2}}}); };
  spawn_task(h, server, false, settings);
  auto frames = take_connected(h);
  // Sleeps until about 1.3 s after installed, inside the window, so the frames are sent while the
  // session is frozen. If that moment has passed, the duration is negative and the sleep returns
  // at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300) - (SteadyClock::now() - installed));
  // The doubled braces are fmt escapes. Each frame carries its own number, which lets the loop
  // below check the order.
  for (int i = 1; i <= 3; ++i)
    server.control(
        "raw", fmt::format(R"({{"user":"ann","text":"{{\"t\":\"echo_blamed\",\"d\":{{\"by\":{}}}}}"}})", i));
  for (int i = 1; i <= 3; ++i) {
    auto e = h.next();
    auto* s = as<SessionEvent::Server>(e);
    ASSERT_NE(s, nullptr);
    auto* blamed = std::get_if<protocol::ServerMsg::EchoBlamed>(&s->msg.value);
    ASSERT_NE(blamed, nullptr);
    EXPECT_EQ(blamed->by.value(), i);
    // Nothing is served before the window (1 s + 2 s) is over.
    EXPECT_GE(SteadyClock::now() - installed, std::chrono::milliseconds(2990));
  }
}

TEST(Blackout, RemainingIsUntilTheLatestEndOfTheWindowsHoldingNow) {
  const auto t0 = SteadyClock::now();
  // Each pair is a start and a length in seconds: the windows run from 5 to 15, 6 to 8 and 20 to
  // 21.
  zelko_call::Blackouts b{t0, {{5, 10}, {6, 2}, {20, 1}}};
  EXPECT_EQ(zelko_call::blackout_remaining(b, t0 + std::chrono::seconds(4)), SteadyClock::duration(0));
  // Two windows hold 6 s, ending at 15 and 8; the later end counts, so 15 - 6 = 9.
  EXPECT_EQ(zelko_call::blackout_remaining(b, t0 + std::chrono::seconds(6)), std::chrono::seconds(9));
  // A window's end is no longer part of it, so at 15 s nothing remains.
  EXPECT_EQ(zelko_call::blackout_remaining(b, t0 + std::chrono::seconds(15)), SteadyClock::duration(0));
  EXPECT_EQ(zelko_call::blackout_remaining(b, t0 - std::chrono::seconds(1)), SteadyClock::duration(0));
}

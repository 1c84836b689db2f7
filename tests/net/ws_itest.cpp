#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../server/local_server.hpp"
#include "../server/session_harness.hpp"

using namespace zelko;
namespace zt = zelko::testing;
using net::ws::SessionEvent;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zt::as;
using zt::LocalServer;
using zt::SessionHarness;

namespace {

// Connects ann, starts a session and takes its Connected and ready events.
struct Started {
  std::future<net::ws::SessionEnd> reason;
  net::ws::FrameSender frames;
};

Started start_session(SessionHarness& h, const LocalServer& s, net::ws::SessionSettings settings = {},
                      std::function<void()> at_end = nullptr) {
  auto conn = h.connect(s.url(), zt::token_for(s.url(), "ann"));
  if (!conn) throw std::runtime_error(conn.error().reason);
  Started st{h.start(std::move(*conn), std::move(settings), std::move(at_end)), {}};
  auto first = h.next();
  auto* connected = as<SessionEvent::Connected>(first);
  if (!connected) throw std::runtime_error("the first event is not Connected");
  st.frames = connected->frames;
  auto ready = h.next();
  auto* server = as<SessionEvent::Server>(ready);
  if (!server || !std::holds_alternative<protocol::ServerMsg::Ready>(server->msg.value))
    throw std::runtime_error("no ready");
  return st;
}

net::ws::SessionEnd finish_end(std::future<net::ws::SessionEnd>& end) {
  if (end.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {"(still running)", {}};
  return end.get();
}

std::string finish(std::future<net::ws::SessionEnd>& end) { return finish_end(end).reason; }

// This machine's IPv4 TCP connections towards `port` (/proc/net/tcp): our
// side's local port, whether it is still established and the bytes it holds
// unsent (above zero once the far end stops reading and its window has filled).
struct OurTcp {
  int local_port;
  bool established;
  std::size_t unsent;
};

std::vector<OurTcp> tcp_towards(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  std::vector<OurTcp> found;
  const auto port_of = [](const std::string& addr) {
    return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16);
  };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    if (port_of(remote) != port) continue;
    found.push_back(
        {port_of(local), state == "01", std::stoul(queues.substr(0, queues.find(':')), nullptr, 16)});
  }
  return found;
}

std::size_t unsent_towards(int port) {
  std::size_t total = 0;
  for (const auto& c : tcp_towards(port)) total += c.unsent;
  return total;
}

// The session's connection, found while it is the only established one towards the server.
int session_port(const LocalServer& server) {
  int found = 0;
  for (const auto& c : tcp_towards(server.port()))
    if (c.established) found = found ? -1 : c.local_port;
  if (found <= 0) throw std::runtime_error("not one established connection towards the server");
  return found;
}

// Run at the session's end: whether its connection is still up. A session that
// ended at the server's close frame has not torn TCP down yet (its bounded
// teardown runs after it); one that waited for the teardown has.
struct UpAtEnd {
  explicit UpAtEnd(int port) : server_port(port) {}
  int server_port;
  std::atomic<int> local_port{0};  // the session's, once it runs
  std::optional<bool> up;
  void operator()() {
    up = false;
    for (const auto& c : tcp_towards(server_port))
      if (c.local_port == local_port.load() && c.established) up = true;
  }
};

}  // namespace

TEST(Session, FramesBothWaysAndBadFramesCostOnlyAWarning) {
  LocalServer server;
  SessionHarness h;
  auto st = start_session(h, server);

  ASSERT_FALSE(st.frames.try_send(protocol::ClientMsg::MsgSend{protocol::ChannelId{100}, "hi there", {}}));
  auto echoed = h.next();
  auto* msg_new = as<SessionEvent::Server>(echoed);
  ASSERT_NE(msg_new, nullptr);
  auto* message = std::get_if<protocol::ServerMsg::MsgNew>(&msg_new->msg.value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->message.content, "hi there");
  EXPECT_THAT(server.control("state"),
              HasSubstr(R"({\"t\":\"msg_send\",\"d\":{\"channel_id\":100,\"content\":\"hi there\"}})"));

  server.control("raw", R"({"user":"ann","text":"{nope"})");
  server.control("raw", R"({"user":"ann","binary":"\u0001\u0002"})");
  server.control("raw", R"({"user":"ann","text":"{\"t\":\"echo_blamed\",\"d\":{\"by\":2}}"})");
  auto after = h.next();
  auto* blamed = as<SessionEvent::Server>(after);
  ASSERT_NE(blamed, nullptr);  // the bad and binary frames gave no event
  EXPECT_TRUE(std::holds_alternative<protocol::ServerMsg::EchoBlamed>(blamed->msg.value));

  { auto drop = std::move(st.frames); }
  EXPECT_EQ(finish(st.reason), "command channel closed");
}

// A close the server means (1000, or its own code from 4000 on) is told apart
// from one that asks to come back (going away, an error, a restart) and from a
// connection that just broke.
TEST(Session, EndReasonsFromTheServerSide) {
  LocalServer server;
  struct Case {
    std::string hook, body, reason_prefix;
    std::optional<std::uint16_t> code;
    bool on_purpose;
  };
  const std::vector<Case> cases = {
      {"close", R"({"user":"ann","code":1000,"reason":"bye"})", "server closed: bye", 1000, true},
      {"close", R"({"user":"ann","code":1000})", "server closed the connection", 1000, true},
      {"close", R"({"user":"ann","code":4000,"reason":"signed in elsewhere"})",
       "server closed: signed in elsewhere", 4000, true},
      {"close", R"({"user":"ann","code":1001,"reason":"going away"})", "server closed: going away", 1001,
       false},
      {"close", R"({"user":"ann","code":1012,"reason":"restarting"})", "server closed: restarting", 1012,
       false},
      {"drop", R"({"user":"ann"})", "connection ", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    auto st = start_session(h, server);
    server.control(c.hook, c.body);
    const auto end = finish_end(st.reason);
    EXPECT_THAT(end.reason, StartsWith(c.reason_prefix)) << c.body;
    EXPECT_EQ(end.close_code, c.code) << c.body;
    EXPECT_EQ(net::ws::ended_on_purpose(end), c.on_purpose) << c.body;
  }
}

// The close frame is the end, whatever the server's TCP does after it; and a
// server that never answers our close costs a bounded wait, not the close
// handshake's own timeout.
TEST(Session, EndsBoundedByTheCloseFramesNotByTcp) {
  LocalServer server;
  {
    SessionHarness h;
    UpAtEnd at_end(server.port());
    auto st = start_session(h, server, {}, std::ref(at_end));
    at_end.local_port = session_port(server);
    server.control("hold", R"({"user":"ann","close":true,"code":1000,"reason":"bye"})");
    EXPECT_EQ(finish(st.reason), "server closed: bye");
    EXPECT_EQ(at_end.up, true) << "the session waited for the TCP teardown";
  }
  SessionHarness h;
  auto st = start_session(h, server);
  server.control("hold", R"({"user":"ann"})");
  const auto start = std::chrono::steady_clock::now();
  { auto drop = std::move(st.frames); }
  EXPECT_EQ(finish(st.reason), "command channel closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A server that stops reading leaves our write stuck; its close frame still
// ends the session at once, the stuck write does not hold it.
TEST(Session, ACloseFrameEndsTheSessionWhileAWriteIsStuck) {
  LocalServer server;
  SessionHarness h;
  UpAtEnd at_end(server.port());
  auto st = start_session(h, server, {}, std::ref(at_end));
  at_end.local_port = session_port(server);
  server.control("hold", R"({"user":"ann"})");
  // Far more than the loopback buffers hold, so a write is in flight and blocked.
  const std::string big(std::size_t{1} << 20, 'x');
  for (std::size_t i = 0; i < net::ws::kFrameQueue; ++i)
    (void)st.frames.try_send(protocol::ClientMsg::MsgSend{protocol::ChannelId{100}, big, {}});
  // Stuck: our side holds bytes the server's full window does not take.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (unsent_towards(server.port()) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(unsent_towards(server.port()), 0u) << "no write got stuck";
  server.control("hold", R"({"user":"ann","close":true,"code":1000,"reason":"bye"})");
  EXPECT_EQ(finish(st.reason), "server closed: bye");
  EXPECT_EQ(at_end.up, true) << "the session waited for the stuck write's teardown";
}

TEST(Session, AnOverlongMessageEndsTheSessionNamingTheLimit) {
  LocalServer server;
  SessionHarness h;
  auto st = start_session(h, server);
  server.control("raw",
                 fmt::format(R"({{"user":"ann","text":"x","repeat":{}}})", net::ws::kMessageLimit + 1));
  EXPECT_EQ(finish(st.reason), "connection error: an incoming message passed the 16 MiB limit");
}

// A second is far more than a local server takes to answer, so only a false
// "no answer" ends the first session; the silent one ends two or three periods
// after the mute (the one that meets it, then the unanswered one), not at the
// default period's 30 s.
TEST(Session, PingRuleEndsASilentSessionAndKeepsAnAnsweringOne) {
  LocalServer server;
  {
    SessionHarness h;
    auto st = start_session(h, server, {std::chrono::milliseconds(1000), nullptr});
    EXPECT_EQ(st.reason.wait_for(std::chrono::milliseconds(4500)), std::future_status::timeout);
    { auto drop = std::move(st.frames); }
    EXPECT_EQ(finish(st.reason), "command channel closed");
  }
  SessionHarness h;
  auto st = start_session(h, server, {std::chrono::milliseconds(1000), nullptr});
  server.control("mute", R"({"user":"ann","on":true})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(finish(st.reason), "no answer from the server for 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(Session, UiGoneBeforeConnectedEndsAtOnce) {
  LocalServer server;
  SessionHarness h;
  auto conn = h.connect(server.url(), zt::token_for(server.url(), "ann"));
  ASSERT_TRUE(conn);
  h.events.close();
  auto reason = h.start(std::move(*conn));
  EXPECT_EQ(finish(reason), "ui went away");
}

TEST(Connect, RefusalsAndFailures) {
  LocalServer server;
  const std::string token = zt::token_for(server.url(), "ann");
  SessionHarness h;

  server.control("ws", R"({"refuse":1})");
  auto unauthorized = h.connect(server.url(), token);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().kind, net::ws::ConnectError::Kind::Unauthorized);

  server.control("ws", R"({"refuse":1,"status":403})");
  auto forbidden = h.connect(server.url(), token);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, net::ws::ConnectError::Kind::Failed);
  EXPECT_EQ(forbidden.error().reason, "HTTP error: 403 Forbidden");

  const auto before = server.control("state");
  auto bad = h.connect(server.url(), "tok\nen");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "failed to parse header value");
  EXPECT_EQ(server.control("state"), before);  // nothing reached the server

  auto wrong_token = h.connect(server.url(), "not-a-token");
  ASSERT_FALSE(wrong_token);
  EXPECT_EQ(wrong_token.error().kind, net::ws::ConnectError::Kind::Unauthorized);

  auto ftp = h.connect("ftp://127.0.0.1:" + std::to_string(server.port()), token);
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error().reason, HasSubstr("unsupported URL scheme"));

  auto nobody = h.connect("http://127.0.0.1:" + std::to_string(zt::unused_port()), token);
  ASSERT_FALSE(nobody);
  EXPECT_THAT(nobody.error().reason, HasSubstr("Connection refused"));

  server.control("ws", R"({"stall":true})");
  const auto start = std::chrono::steady_clock::now();
  auto stalled = h.connect(server.url(), token, std::chrono::milliseconds(700));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().reason, "connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Connect, WssVerifiesTheServer) {
  zt::TestCerts certs;
  LocalServer good({"--user", "ann:pw", "--tls-cert", certs.cert, "--tls-key", certs.key});
  LocalServer self({"--user", "ann:pw", "--tls-cert", certs.self_cert, "--tls-key", certs.self_key});
  setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  SessionHarness h;
  auto ok = h.connect(good.url(), zt::token_for(good.url(), "ann"));
  ASSERT_TRUE(ok) << ok.error().reason;
  auto st = h.start(std::move(*ok));
  EXPECT_NE(as<SessionEvent::Connected>(h.next()), nullptr);
  auto refused = h.connect(self.url(), "any");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().reason, HasSubstr("certificate verify failed"));
  unsetenv("SSL_CERT_FILE");
}

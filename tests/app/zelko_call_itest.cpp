#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../server/local_server.hpp"
#include "../server/run_process.hpp"

namespace zt = zelko::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kProgram = std::string(ZELKO_BINARY_DIR) + "/src/app/zelko-call";

zt::ProcessResult call(std::vector<std::string> args, std::vector<std::string> env = {},
                       std::function<void()> during = nullptr,
                       std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
  // STUN stays on this machine in every run that gets as far as a call.
  if (std::find(args.begin(), args.end(), "--username") != args.end()) {
    args.push_back("--stun");
    args.push_back("stun:127.0.0.1:3478");
  }
  args.insert(args.begin(), kProgram);
  env.push_back("ZELKO_NO_IPV6=1");
  return zt::run_process(std::move(args), std::move(env), std::chrono::seconds(60), std::move(during), after);
}

}  // namespace

TEST(ZelkoCall, HelpAndCommandLineErrors) {
  std::ifstream in(std::string(ZELKO_SOURCE_DIR) + "/tests/app/golden/help.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  auto help = call({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, golden.str());
  auto none = call({});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, StartsWith("error: the following required arguments were not provided:"));
  EXPECT_EQ(none.out, "");
}

TEST(ZelkoCall, HoldsTheSessionForItsSecondsAndEndsWithZero) {
  zt::LocalServer server({"--user", "ann:pw-not-in-logs", "--ice", "turn:127.0.0.1:3478,u,topsecret-cred"});
  auto r =
      call({"--server", server.url(), "--username", "ann", "--password", "pw-not-in-logs", "--seconds", "1"},
           {"ZELKO_LOG=trace"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO signed in user=ann id=1"));
  EXPECT_THAT(r.err, HasSubstr("ws ready"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG server message"));
  EXPECT_THAT(r.err, HasSubstr("websocket ended reason=command channel closed"));
  EXPECT_THAT(r.err, Not(HasSubstr("pw-not-in-logs")));
  EXPECT_THAT(r.err, Not(HasSubstr("topsecret-cred")));
  EXPECT_THAT(r.err, Not(HasSubstr("Bearer")));
  EXPECT_THAT(r.err, Not(HasSubstr("plain http")));  // loopback: no warning
}

TEST(ZelkoCall, SetUpFailuresEndWithTwo) {
  zt::LocalServer server;
  auto wrong = call({"--server", server.url(), "--username", "ann", "--password", "wrong-secret"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_THAT(wrong.err,
              HasSubstr("ERROR sign-in failed error=wrong username or password (invalid_credentials)"));
  EXPECT_THAT(wrong.err, Not(HasSubstr("wrong-secret")));

  auto reg = call({"--server", server.url(), "--username", "eve", "--password", "x", "--invite", "abc",
                   "--seconds", "0"});
  EXPECT_EQ(reg.status, 0) << reg.err;
  EXPECT_THAT(reg.err, HasSubstr("signed in user=eve"));

  auto nobody = call({"--server", "http://127.0.0.1:" + std::to_string(zt::unused_port()), "--username",
                      "ann", "--password", "pw"});
  EXPECT_EQ(nobody.status, 2);
  EXPECT_THAT(nobody.err, HasSubstr("sign-in failed error=cannot reach server: "));

  auto relay =
      call({"--username", "ann", "--password", "pw", "--force-relay", "--stun", "stun:127.0.0.1:3478"});
  EXPECT_EQ(relay.status, 2);
  EXPECT_THAT(relay.err, HasSubstr("ERROR ice settings error=force_relay needs a TURN server"));

  server.control("ws", R"({"refuse":1})");
  auto rejected = call({"--server", server.url(), "--username", "ann", "--password", "pw"});
  EXPECT_EQ(rejected.status, 2);
  EXPECT_THAT(rejected.err, HasSubstr("ERROR token rejected"));
}

TEST(ZelkoCall, LostServerEndsWithOneAndARefusedReconnectWithTwo) {
  zt::LocalServer server;
  auto lost = call(
      {"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "20"}, {},
      [&] { server.control("drop", R"({"user":"ann"})"); }, std::chrono::milliseconds(1500));
  EXPECT_EQ(lost.status, 1) << lost.err;
  EXPECT_THAT(lost.err, HasSubstr("ERROR lost the server connection"));

  auto refused = call(
      {"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "20", "--reconnect"},
      {},
      [&] {
        server.control("ws", R"({"refuse":100})");
        server.control("drop", R"({"user":"ann"})");
      },
      std::chrono::milliseconds(1500));
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("WARN websocket down; trouble on our side"));
  EXPECT_THAT(refused.err, HasSubstr("ERROR unauthorized"));
}

TEST(ZelkoCall, ReconnectCarriesTheCallThroughARestart) {
  zt::LocalServer server;
  auto r = call(
      {"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "5", "--reconnect"},
      {}, [&] { server.control("restart", R"({"down":1})"); }, std::chrono::milliseconds(1000));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("websocket ended reason=server closed: restarting"));
  EXPECT_THAT(r.err, HasSubstr("INFO websocket back"));
}

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../server/local_server.hpp"
#include "../server/run_process.hpp"
#include "../support/child_process.hpp"
#include "audio/wav.hpp"

namespace zt = zelko::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kProgram = std::string(ZELKO_BINARY_DIR) + "/src/app/zelko-call";

std::vector<std::string> program_args(std::vector<std::string> args) {
  // STUN stays on this machine in every run that gets as far as a call.
  if (std::find(args.begin(), args.end(), "--username") != args.end()) {
    args.push_back("--stun");
    args.push_back("stun:127.0.0.1:3478");
  }
  args.insert(args.begin(), kProgram);
  return args;
}

// Runs the program to its end; during() is called once its standard error holds `once`.
zt::ProcessResult call(std::vector<std::string> args, std::vector<std::string> env = {},
                       std::function<void()> during = nullptr, std::string once = "ws ready") {
  env.push_back("ZELKO_NO_IPV6=1");
  return zt::run_process(program_args(std::move(args)), std::move(env), std::chrono::seconds(60),
                         std::move(during), std::move(once));
}

// The program left running, for tests that time what it does.
std::unique_ptr<zt::ChildProcess> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
  env.push_back("ZELKO_NO_IPV6=1");
  zt::ChildProcess::Options options;
  options.env = std::move(env);
  return std::make_unique<zt::ChildProcess>(program_args(std::move(args)), std::move(options));
}

using Clock = std::chrono::steady_clock;
constexpr auto kEventLimit = std::chrono::seconds(15);

// A JSON string holding `text` (only the quote and the backslash need it here).
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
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
  EXPECT_THAT(r.err, HasSubstr("INFO joining voice channel=Lounge"));
  EXPECT_THAT(r.err, HasSubstr("INFO PASS connected=0"));
  // Ended by us at the end of the run: no warning for the user. (There is no sound server here,
  // so the audio's open retries do warn.)
  EXPECT_THAT(r.err, HasSubstr("DEBUG websocket ended reason=\"command channel closed\""));
  EXPECT_THAT(r.err, Not(HasSubstr("WARN websocket")));
  EXPECT_THAT(r.err, Not(HasSubstr("lost the server connection")));
  EXPECT_THAT(r.err, Not(HasSubstr("pw-not-in-logs")));
  EXPECT_THAT(r.err, Not(HasSubstr("topsecret-cred")));
  EXPECT_THAT(r.err, Not(HasSubstr("Bearer")));
  EXPECT_THAT(r.err, Not(HasSubstr("plain http")));  // loopback: no warning
}

// A script that silences a check (`>&- 2>&-`, `<&- 2>&-`) starts us with closed streams:
// the call runs as with them open. Its outcome is then the exit status and what the server saw.
TEST(ZelkoCall, ClosedStandardStreamsLeaveTheCallAsItIs) {
  using Output = zt::ChildProcess::Output;
  const struct {
    const char* shell;
    bool in, out, err;
  } cases[] = {
      {">&- 2>&-", false, true, true}, {"<&- 2>&-", true, false, true}, {"<&- >&- 2>&-", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    zt::LocalServer server;
    zt::ChildProcess::Options options;
    options.env = {"ZELKO_NO_IPV6=1"};
    options.close_input = c.in;
    options.out = c.out ? Output::Closed : Output::Discard;
    options.err = c.err ? Output::Closed : Output::Discard;
    zt::ChildProcess p(
        program_args({"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "1"}),
        options);
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0);
    EXPECT_THAT(server.control("state"), HasSubstr("voice_join"));
  }
}

TEST(ZelkoCall, SetUpFailuresEndWithTwo) {
  zt::LocalServer server;
  auto wrong = call({"--server", server.url(), "--username", "ann", "--password", "wrong-secret"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_THAT(wrong.err,
              HasSubstr("ERROR sign-in failed error=\"wrong username or password (invalid_credentials)\""));
  EXPECT_THAT(wrong.err, Not(HasSubstr("wrong-secret")));

  auto reg = call({"--server", server.url(), "--username", "eve", "--password", "x", "--invite", "abc",
                   "--seconds", "0"});
  EXPECT_EQ(reg.status, 0) << reg.err;
  EXPECT_THAT(reg.err, HasSubstr("signed in user=eve"));

  auto nobody = call({"--server", "http://127.0.0.1:" + std::to_string(zt::unused_port()), "--username",
                      "ann", "--password", "pw"});
  EXPECT_EQ(nobody.status, 2);
  EXPECT_THAT(nobody.err, HasSubstr("sign-in failed error=\"cannot reach server: "));

  auto relay =
      call({"--username", "ann", "--password", "pw", "--force-relay", "--stun", "stun:127.0.0.1:3478"});
  EXPECT_EQ(relay.status, 2);
  EXPECT_THAT(relay.err, HasSubstr("ERROR ice settings error=\"force_relay needs a TURN server\""));

  server.control("ws", R"({"refuse":1})");
  auto rejected = call({"--server", server.url(), "--username", "ann", "--password", "pw"});
  EXPECT_EQ(rejected.status, 2);
  EXPECT_THAT(rejected.err, HasSubstr("ERROR token rejected"));
}

// The checks that need no network come first, in their order: no request is made.
TEST(ZelkoCall, SetUpFailuresComeBeforeAnyRequestInTheirOrder) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(zt::unused_port());
  auto both = call({"--server", nobody, "--username", "ann", "--password", "pw", "--force-relay", "--stun",
                    "stun:127.0.0.1:3478", "--wav-in", "/nonexistent"});
  EXPECT_EQ(both.status, 2);
  EXPECT_THAT(both.err, HasSubstr("ERROR ice settings error=\"force_relay needs a TURN server\""));
  EXPECT_THAT(both.err, Not(HasSubstr("--wav-in")));

  auto no_scheme = call({"--server", nobody, "--username", "ann", "--password", "pw", "--stun",
                         "203.0.113.1:3478", "--wav-in", "/nonexistent"});
  EXPECT_EQ(no_scheme.status, 2);
  EXPECT_THAT(no_scheme.err, HasSubstr("ERROR ice settings error=\"url parse: relative URL without a base\" "
                                       "option=--stun value=203.0.113.1:3478"));
  EXPECT_THAT(no_scheme.err, Not(HasSubstr("--wav-in")));

  auto wav = call({"--server", nobody, "--username", "ann", "--password", "pw", "--wav-in", "/nonexistent"});
  EXPECT_EQ(wav.status, 2);
  EXPECT_THAT(wav.err, HasSubstr("ERROR --wav-in error=\"No such file or directory"));
  EXPECT_THAT(wav.err, HasSubstr("path=/nonexistent"));
  EXPECT_THAT(wav.err, Not(HasSubstr("sign-in")));
}

// A ZELKO_LOG value that names neither a level nor one of the program's targets would silence
// every line: it is said once, and the default filter shows the failure.
TEST(ZelkoCall, LogFilterNotUnderstoodFallsBackToInfoAndSaysSo) {
  zt::LocalServer server;
  struct Case {
    std::string filter;
    std::string warn;  // empty: understood
  };
  for (const auto& c : std::vector<Case>{
           {"bogus", "WARN ZELKO_LOG not understood; using info value=bogus\n"},
           {"warning", "WARN ZELKO_LOG not understood; using info value=warning\n"},
           {"info,x y", "WARN ZELKO_LOG not understood; using info value=\"info,x y\"\n"},
           {"zelko_call=error", ""},
       }) {
    SCOPED_TRACE(c.filter);
    auto r =
        call({"--server", server.url(), "--username", "ann", "--password", "wrong-secret", "--loss", "5"},
             {"ZELKO_LOG=" + c.filter});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ERROR sign-in failed error="));
    if (c.warn.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("not understood")));
      EXPECT_THAT(r.err, Not(HasSubstr("WARN dropping incoming packets")));  // the filter is in force
    } else {
      const auto first = r.err.find(c.warn);
      ASSERT_NE(first, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("not understood", first + c.warn.size()), std::string::npos) << "said once";
      EXPECT_LT(first, r.err.find("WARN dropping incoming packets at random (--loss)"));
    }
  }
}

TEST(ZelkoCall, LostServerEndsWithOneAndARefusedReconnectWithTwo) {
  zt::LocalServer server;
  auto lost = call({"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "20"}, {},
                   [&] { server.control("drop", R"({"user":"ann"})"); });
  EXPECT_EQ(lost.status, 1) << lost.err;
  EXPECT_THAT(lost.err, HasSubstr("ERROR lost the server connection"));

  auto refused = call(
      {"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "20", "--reconnect"},
      {}, [&] {
        server.control("ws", R"({"refuse":100})");
        server.control("drop", R"({"user":"ann"})");
      });
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("WARN websocket down; trouble on our side"));
  EXPECT_THAT(refused.err, HasSubstr("ERROR unauthorized"));
}

TEST(ZelkoCall, ReconnectCarriesTheCallThroughARestart) {
  zt::LocalServer server;
  auto r = call(
      {"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "5", "--reconnect"},
      {}, [&] { server.control("restart", R"({"down":1})"); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARN websocket ended reason=\"server closed: restarting\""));
  EXPECT_THAT(r.err, HasSubstr("INFO websocket back"));
}

// A server may send its close frame and keep TCP open (a proxy, a lost FIN):
// the session is over at the close frame, and --reconnect comes back at once.
// That the session ends before its teardown is shown in the WebSocket tests;
// the bounds here catch a call held by the ping period or the close handshake.
TEST(ZelkoCall, CloseFrameWithTcpHeldOpenIsALostSession) {
  zt::LocalServer server;
  const std::vector<std::string> args{"--server",   server.url(), "--username", "ann",
                                      "--password", "pw",         "--seconds",  "20"};
  constexpr auto kHoldClose = R"({"user":"ann","close":true,"code":1000,"reason":"bye"})";
  auto lost = start(args);
  ASSERT_TRUE(lost->wait_for_err("ws ready", kEventLimit)) << lost->err();
  server.control("hold", kHoldClose);
  const auto closed = Clock::now();
  EXPECT_EQ(lost->wait(std::chrono::seconds(10)), 1) << lost->err();
  EXPECT_LT(Clock::now() - closed, std::chrono::seconds(5));
  EXPECT_THAT(lost->err(), HasSubstr("WARN websocket ended reason=\"server closed: bye\""));
  EXPECT_THAT(lost->err(), HasSubstr("ERROR lost the server connection"));

  auto again = args;
  again.push_back("--reconnect");
  auto back = start(again);
  ASSERT_TRUE(back->wait_for_err("ws ready", kEventLimit)) << back->err();
  // Going away, not closed for good: --reconnect comes back.
  server.control("hold", R"({"user":"ann","close":true,"code":1001,"reason":"bye"})");
  const auto held = Clock::now();
  ASSERT_TRUE(back->wait_for_err("INFO websocket back", kEventLimit)) << back->err();
  // One retry delay (1 s) and a connect on loopback.
  EXPECT_LT(Clock::now() - held, std::chrono::seconds(5));
}

// Other local users see the process list: it shows neither the secrets nor their length.
TEST(ZelkoCall, TheProcessListShowsNoSecretNorItsLength) {
  zt::LocalServer server;
  auto p = start({"--server", server.url(), "--username", "ann", "--password=pw", "--seconds", "5",
                  "--turn-user", "u", "--turn-pass", "turn-secret-1"});
  ASSERT_TRUE(p->wait_for_err("ws ready", kEventLimit)) << p->err();
  std::ifstream in("/proc/" + std::to_string(p->pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(cmdline.find("turn-secret-1"), std::string::npos);
  EXPECT_EQ(cmdline.find('*'), std::string::npos);
  using namespace std::string_literals;
  EXPECT_NE(cmdline.find("\0--password=\0\0\0--seconds\0"s), std::string::npos);
  EXPECT_NE(cmdline.find("\0--turn-pass\0"s + std::string(13, '\0') + "\0"s), std::string::npos);
  EXPECT_EQ(p->wait(std::chrono::seconds(30)), 0) << p->err();  // the parser had its own copy
}

// Ctrl-C or SIGTERM ends the call as its time running out would: the summary,
// the verdict and its status. A second one ends the process at once.
TEST(ZelkoCall, AFirstSignalEndsTheCallProperlyASecondEndsItAtOnce) {
  zt::LocalServer server;
  struct Case {
    const char* title;
    int number;
    bool twice;
    int status;
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT, false, 0},
      {"SIGTERM", SIGTERM, false, 0},
      {"SIGINT twice", SIGINT, true, 130},
      {"SIGTERM twice", SIGTERM, true, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto p = start({"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "120"});
    ASSERT_TRUE(p->wait_for_err("INFO joining voice", kEventLimit)) << c.title << "\n" << p->err();
    p->signal(c.number);
    if (c.twice) {
      // Two signals sent together may be delivered as one: the second goes once the first is taken.
      ASSERT_TRUE(p->wait_for_err("ending the call", kEventLimit)) << c.title << "\n" << p->err();
      p->signal(c.number);
    }
    EXPECT_EQ(p->wait(std::chrono::seconds(30)), c.status) << c.title << "\n" << p->err();
    EXPECT_THAT(p->err(),
                HasSubstr(fmt::format("WARN ending the call; a second signal ends it at once signal={}",
                                      c.number == SIGINT ? "SIGINT" : "SIGTERM")))
        << c.title;
    if (c.twice) {
      EXPECT_THAT(p->err(), Not(HasSubstr("PASS"))) << c.title << ": the second did not wait for the end";
    } else {
      EXPECT_THAT(p->err(), HasSubstr("INFO PASS connected=0")) << c.title << "\n" << p->err();
      EXPECT_THAT(p->err(), Not(HasSubstr("FAIL"))) << c.title;
    }
  }
}

// A first signal while the server is slow to let us in ends the run then, not
// when the sign-in or the connect gives up 15 s later.
TEST(ZelkoCall, ASignalBeforeTheCallEndsTheRunAtOnce) {
  struct Case {
    const char* step;
    const char* hook;
    const char* body;
    const char* waiting;  // in the server's state once the program waits on it
  };
  const std::vector<Case> cases = {
      {"sign-in", "http", R"({"path":"/login","delay":30})", R"("scripted": [])"},
      {"connect", "ws", R"({"stall":true})", R"("handshakes": [{)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    zt::LocalServer server;
    server.control(c.hook, c.body);
    auto p = start({"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "120"});
    const auto deadline = Clock::now() + kEventLimit;
    while (server.control("state").find(c.waiting) == std::string::npos && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(server.control("state").find(c.waiting), std::string::npos) << p->err();
    const auto signalled = Clock::now();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(std::chrono::seconds(30)), 2) << p->err();
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(3)) << p->err();
    EXPECT_THAT(p->err(), HasSubstr(fmt::format("ERROR stopped before the call began step={}", c.step)));
    EXPECT_THAT(p->err(), Not(HasSubstr("failed"))) << p->err();
  }
}

// The set-up reads no more of --wav-in than it needs: a device that never ends is told by its
// first bytes, a file too long for the call is refused before sign-in, and Ctrl-C ends a read
// that waits for a FIFO's writer. The address space is limited, so a read without a bound ends
// soon and not with the machine's memory.
TEST(ZelkoCall, WavInIsReadWithinBoundsAndCtrlCEndsItsWait) {
  const std::vector<std::string> base{"--server",   "http://127.0.0.1:" + std::to_string(zt::unused_port()),
                                      "--username", "ann",
                                      "--password", "pw"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  const auto bounded = [](std::vector<std::string> args) {
    auto argv = program_args(std::move(args));
    argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -v 4194304 && exec \"$0\" \"$@\""});
    return zt::run_process(std::move(argv), {"ZELKO_NO_IPV6=1"}, std::chrono::seconds(60));
  };
  for (const std::string device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    auto r = bounded(with({"--wav-in", device}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ERROR --wav-in error=\"not a RIFF/WAVE file\" path=" + device));
    EXPECT_THAT(r.err, Not(HasSubstr("fatal")));
  }

  const std::string dir = ::testing::TempDir();
  const std::string long_file = dir + "zelko-wav-in-601s-" + std::to_string(::getpid()) + ".wav";
  {
    const auto bytes = zelko::audio::wav::write_mono16(std::vector<float>(601 * 200, 0.25f), 200);
    std::ofstream(long_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto refused = bounded(with({"--wav-in", long_file, "--seconds", "600"}));
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("ERROR --wav-in error=\"longer than 600 s, the most a call of 600 s or "
                                     "more takes\" path=" +
                                     long_file));
  EXPECT_THAT(refused.err, Not(HasSubstr("sign-in")));
  std::remove(long_file.c_str());

  const std::string fifo = dir + "zelko-wav-in-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = start(with({"--wav-in", fifo}));
  EXPECT_TRUE(p->wait_for_err("INFO waiting for --wav-in data path=" + fifo, kEventLimit)) << p->err();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(std::chrono::seconds(20)), 2) << p->err();
  EXPECT_THAT(p->err(), HasSubstr("ERROR stopped before the call began step=wav-in"));
  EXPECT_THAT(p->err(), Not(HasSubstr("sign-in")));
  std::remove(fifo.c_str());
}

// Our own close at the end of the run waits briefly for the server's answer.
TEST(ZelkoCall, AServerThatNeverAnswersOurCloseCostsLittle) {
  zt::LocalServer server;
  auto r = start({"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "1"});
  ASSERT_TRUE(r->wait_for_err("ws ready", kEventLimit)) << r->err();
  server.control("hold", R"({"user":"ann"})");
  const auto held = Clock::now();
  EXPECT_EQ(r->wait(std::chrono::seconds(10)), 0) << r->err();
  // The call's second, then a 250 ms wait for the answer; the bound catches the
  // close handshake's own timeout.
  EXPECT_LT(Clock::now() - held, std::chrono::seconds(5));
}

// Names, error texts, close reasons and frame texts come from the server: none
// of them can add a field to a log line, end it or hide in it.
TEST(ZelkoCall, ServerTextIsEscapedAndQuotedInLogLines) {
  struct Case {
    const char* title;
    std::string raw, escaped;  // inside "a…b"
  };
  const std::vector<Case> cases = {
      {"a forged field", " id=99 ", " id=99 "},
      {"C1 control", "\xC2\x9B", "\\u{9b}"},
      {"next line", "\xC2\x85", "\\u{85}"},
      {"line separator", "\xE2\x80\xA8", "\\u{2028}"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u{2029}"},
      {"right-to-left override", "\xE2\x80\xAE", "\\u{202e}"},
      {"isolate", "\xE2\x81\xA6", "\\u{2066}"},
  };
  zt::LocalServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    const auto& c = cases[i];
    const std::string raw = fmt::format("a{}b", c.raw);
    const std::string escaped = fmt::format("a{}b", c.escaped);
    const std::string body = fmt::format(R"({{"error":"invalid_credentials","message":"{}"}})", raw);
    server.control("http", fmt::format(R"({{"path":"/login","status":401,"content_type":"application/json",)"
                                       R"("body":{}}})",
                                       json_string(body)));
    auto r = call({"--server", server.url(), "--username", "ann", "--password", "pw"});
    EXPECT_EQ(r.status, 2) << c.title;
    EXPECT_THAT(r.err,
                HasSubstr(fmt::format("ERROR sign-in failed error=\"{} (invalid_credentials)\"", escaped)))
        << c.title << "\n"
        << r.err;

    const std::string name = fmt::format("u{}{}", i, raw);
    auto session = start({"--server", server.url(), "--username", name, "--password", "pw", "--invite", "abc",
                          "--seconds", "20"},
                         {"ZELKO_LOG=trace"});
    ASSERT_TRUE(session->wait_for_err("ws ready", kEventLimit)) << session->err();
    const std::string frame = fmt::format(R"({{"t":"unknown{}"}})", raw);
    server.control("raw", fmt::format(R"({{"user":{},"text":{}}})", json_string(name), json_string(frame)));
    server.control("close", fmt::format(R"({{"user":{},"code":1000,"reason":{}}})", json_string(name),
                                        json_string(fmt::format("r {}", raw))));
    EXPECT_EQ(session->wait(std::chrono::seconds(10)), 1) << c.title;
    const std::string& err = session->err();
    const std::string user = fmt::format("u{}{}", i, escaped);
    const bool spaced = c.raw.find(' ') != std::string::npos;
    const std::string shown_user = spaced ? fmt::format("\"{}\"", user) : user;
    EXPECT_THAT(err, HasSubstr(fmt::format("INFO signed in user={} id=", shown_user))) << c.title << "\n"
                                                                                       << err;
    EXPECT_THAT(err, HasSubstr(fmt::format("WARN websocket ended reason=\"server closed: r {}\"", escaped)))
        << c.title << "\n"
        << err;
    // The unknown tag in the dropped frame's error and the frame itself at TRACE.
    EXPECT_THAT(err, HasSubstr("WARN dropping unparsable server frame error="));
    EXPECT_THAT(err, HasSubstr(fmt::format("unknown{}", escaped))) << c.title;
    if (!spaced) {
      EXPECT_THAT(err, Not(HasSubstr(c.raw))) << c.title;  // no raw copy anywhere
    }
  }
}

namespace {

std::size_t resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace

// A server that sends offers from strangers by the hundred, each far over what a
// description may be: none of them is held, so the memory stays where it was.
TEST(ZelkoCall, AFloodOfHugeOffersFromStrangersIsNotHeld) {
  zt::LocalServer server;
  auto r = start({"--server", server.url(), "--username", "ann", "--password", "pw", "--seconds", "60"});
  ASSERT_TRUE(r->wait_for_err("joining voice", kEventLimit)) << r->err();
  // Half a MiB each, as JSON text: the control endpoint takes bodies up to 1 MiB.
  const std::string sdp = "v=0\\r\\n" + std::string(512 * 1024, 'a');
  auto offer_from = [&](int from) {
    return fmt::format(R"({{"t":"rtc_offer","d":{{"from":{},"sdp":"{}"}}}})", from, sdp);
  };
  // One round first, so what a frame of this size costs on its way in is counted in the start.
  for (int from = 900; from < 910; ++from)
    server.control("raw", fmt::format(R"({{"user":"ann","text":{}}})", json_string(offer_from(from))));
  server.control("raw", R"({"user":"ann","text":"{\"t\":\"echo_blamed\",\"d\":{\"by\":900}}"})");
  ASSERT_TRUE(r->wait_for_err("returns the call (echo)", kEventLimit)) << r->err();
  const std::size_t before = resident_kib(r->pid());
  for (int from = 1000; from < 1150; ++from)
    server.control("raw", fmt::format(R"({{"user":"ann","text":{}}})", json_string(offer_from(from))));
  server.control("raw", R"({"user":"ann","text":"{\"t\":\"echo_blamed\",\"d\":{\"by\":1000}}"})");
  ASSERT_TRUE(r->wait_for_err("by=1000", kEventLimit)) << r->err();
  const std::size_t after = resident_kib(r->pid());
  EXPECT_GT(before, 0u);
  EXPECT_LT(after, before + 24 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
  EXPECT_THAT(r->err(), HasSubstr("signalling text over its size limit; refused"));
  EXPECT_THAT(r->err(), Not(HasSubstr("held until a roster names them")));
  std::fprintf(stderr, "resident %zu KiB before the flood, %zu KiB after\n", before, after);
}

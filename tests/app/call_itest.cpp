// Two zelko-call processes in one voice channel of the local chat server,
// on loopback, with a private sound server: they connect, hear each other's
// tone and both end with PASS.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>

#include "../audio/pulse_server.hpp"
#include "../server/local_server.hpp"
#include "../support/child_process.hpp"
#include "audio/wav.hpp"

namespace zt = zelko::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kCallProgram = std::string(ZELKO_BINARY_DIR) + "/src/app/zelko-call";

// One side of the call: the tone it sends, the file that records what it played, and its process,
// which stays null until start_call fills it.
struct CallFriend {
  std::string name;
  float tone;
  std::filesystem::path wav_out;
  std::unique_ptr<zt::ChildProcess> process;
};

std::unique_ptr<zt::ChildProcess> start_call(const zt::LocalServer& server, const CallFriend& f,
                                             const zelko::test::PulseServer& pulse,
                                             std::vector<std::string> extra, const char* seconds = "5") {
  // --expect-peers 1 makes the exit status depend on having heard the friend, and --stun on
  // loopback takes the place of the built-in server. The extra arguments go last.
  std::vector<std::string> argv{kCallProgram,
                                "--server",
                                server.url(),
                                "--username",
                                f.name,
                                "--password",
                                "pw",
                                "--seconds",
                                seconds,
                                "--tone",
                                fmt::format("{}", f.tone),
                                "--wav-out",
                                f.wav_out.string(),
                                "--expect-peers",
                                "1",
                                "--stun",
                                "stun:127.0.0.1:3478"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  zt::ChildProcess::Options options;
  // This assignment replaces the whole list, so it must come before the two variables added below.
  options.env = pulse.client_env();
  options.env.push_back("ZELKO_NO_IPV6=1");
  options.env.push_back("ZELKO_TEST_UDP_ADDRESSES=127.0.0.1:0");
  return std::make_unique<zt::ChildProcess>(std::move(argv), std::move(options));
}

// Share of a block's power at `hz`.
double tone_share(const float* x, std::size_t n, double hz, double rate) {
  // Correlating with both a cosine and a sine makes the result independent of the tone's phase. A
  // pure tone of amplitude 1 over 4800 samples and whole cycles gives re² + im² = 2400², so 2 *
  // 2400² / 4800 = 2400. Its total is also 2400, and the share is 1.
  double re = 0, im = 0, total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
    total += static_cast<double>(x[i]) * x[i];
  }
  // A silent block has no power to divide by and counts as holding no tone.
  return total > 0 ? 2 * (re * re + im * im) / static_cast<double>(n) / total : 0;
}

// How many of the 15 blocks of 100 ms from 2.5 s to 4 s (a loaded machine may
// take over a second to connect and level the sound; both friends are in the
// call until 5 s) hold the friend's tone and not our own. A glitch on a
// busy machine spoils a block, not the count.
int blocks_with_friends_tone(const std::filesystem::path& path, double friend_hz, double own_hz) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto wav = zelko::audio::wav::load_mono(bytes);
  // The sample offsets below hold only at 48000 Hz. A file that does not load or has another rate
  // counts no blocks, which fails the caller's threshold.
  if (!wav || wav->rate != 48000) return 0;
  const auto& x = wav->samples;
  int good = 0;
  // 120000 samples are 2.5 s and 4800 are 100 ms, so (192000 - 120000) / 4800 gives the 15 blocks.
  // A shorter recording gives fewer, and a partial block is never read. In 100 ms, 440 Hz makes 44
  // whole cycles and 660 Hz 66, so neither tone leaks into the other's share.
  for (std::size_t at = 120000; at + 4800 <= std::min<std::size_t>(x.size(), 4 * 48000); at += 4800)
    good += tone_share(&x[at], 4800, friend_hz, 48000) > 0.5 && tone_share(&x[at], 4800, own_hz, 48000) < 0.1;
  return good;
}

}  // namespace

TEST(RealCall, TwoClientsHearEachOtherAndBothPass) {
  auto pulse = zelko::test::PulseServer::start();
  if (!pulse) GTEST_SKIP() << "no PulseAudio daemon here";
  zt::LocalServer server({"--user", "ann:pw", "--user", "bob:pw"});
  // The process id keeps test runs at the same time out of each other's recordings.
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("zelko-call-itest-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<CallFriend> friends(2);
  friends[0] = {"ann", 440.0f, dir / "ann.wav", nullptr};
  friends[1] = {"bob", 660.0f, dir / "bob.wav", nullptr};
  for (auto& f : friends) f.process = start_call(server, f, *pulse, {});
  // Far longer than the 5 s call, to leave time for starting and connecting on a slow machine, yet
  // a hung client still ends the loop.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < limit &&
         !(friends[0].process->exited() && friends[1].process->exited())) {
    // Both are pumped in turn, so neither client's output is left waiting until the other one
    // ends.
    for (auto& f : friends) f.process->pump(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < friends.size(); ++i) {
    auto& f = friends[i];
    // With exactly two friends, 1 - i is the other one: 0 gives 1 and 1 gives 0.
    const auto& other = friends[1 - i];
    const int status = f.process->wait(std::chrono::seconds(5));
    const std::string& err = f.process->err();
    EXPECT_EQ(status, 0) << f.name << "\n" << err;
    EXPECT_THAT(err, HasSubstr("INFO PASS connected=1")) << f.name;
    EXPECT_THAT(err, HasSubstr(fmt::format("INFO peer peer={} link=connected", other.name))) << f.name;
    EXPECT_THAT(err, HasSubstr(fmt::format("INFO peer summary row=\"{}: ", other.name))) << f.name;
    EXPECT_THAT(err, HasSubstr("INFO call summary:")) << f.name;
    EXPECT_THAT(err, HasSubstr("mix written")) << f.name;
    // A link can connect and still carry no sound; this catches a row that received nothing.
    EXPECT_THAT(err, Not(HasSubstr("received=0 concealed"))) << f.name;
    // The verdict is the last line.
    EXPECT_THAT(err.substr(err.rfind('\n', err.size() - 2) + 1), HasSubstr("PASS")) << f.name;
    // What this client played is the friend's tone, not its own.
    const int heard = blocks_with_friends_tone(f.wav_out, other.tone, f.tone);
    // Ten of 15 leaves room for five spoiled blocks.
    EXPECT_GE(heard, 10) << f.name << " of 15 blocks";
  }
  // The error code overload keeps a failed cleanup from throwing. The checks above do not return
  // early, so the directory is removed after their failures too.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A call shorter than the engine's first second of statistics still counts
// what it heard: bob joins ann for 1 s. A link that carried no audio within
// that second (a loaded machine) leaves nothing to check.
TEST(RealCall, AOneSecondCallCountsWhatItHeard) {
  auto pulse = zelko::test::PulseServer::start();
  if (!pulse) GTEST_SKIP() << "no PulseAudio daemon here";
  zt::LocalServer server({"--user", "ann:pw", "--user", "bob:pw"});
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("zelko-call-itest-short-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  CallFriend ann{"ann", 440.0f, dir / "ann.wav", nullptr};
  CallFriend bob{"bob", 660.0f, dir / "bob.wav", nullptr};
  // Ann starts first and stays for 4 s, so that she is there for the whole of bob's single second.
  ann.process = start_call(server, ann, *pulse, {}, "4");
  // Her "voice roster" log line is the sign that she is in the channel. The wait also ends if she
  // exits or 20 s pass; bob is started all the same, and the checks on his log decide.
  const auto joined = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < joined && !ann.process->exited() &&
         ann.process->err().find("voice roster") == std::string::npos)
    ann.process->pump(std::chrono::milliseconds(20));
  bob.process = start_call(server, bob, *pulse, {}, "1");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < limit && !(ann.process->exited() && bob.process->exited())) {
    ann.process->pump(std::chrono::milliseconds(20));
    bob.process->pump(std::chrono::milliseconds(20));
  }
  // The checks below read bob's complete log, so they make sense only once he has exited.
  ASSERT_TRUE(bob.process->exited());
  (void)ann.process->wait(std::chrono::seconds(5));
  const std::string& err = bob.process->err();
  // Removed before the checks, because a failed ASSERT or a skip below returns from the test at
  // once.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const auto rows = err.find("INFO peer summary");
  ASSERT_NE(rows, std::string::npos) << err;
  // Only the log before the summary rows is searched. Without a "join timing" line there, no audio
  // came in time and the counts would mean nothing.
  if (err.substr(0, rows).find("join timing") == std::string::npos)
    GTEST_SKIP() << "ann's audio did not reach bob within his second:\n" << err;
  EXPECT_EQ(bob.process->wait(std::chrono::seconds(5)), 0) << err;
  // Cuts out the one row up to its line end, so that the checks on it cannot match text elsewhere
  // in the log.
  const std::string row = err.substr(rows, err.find('\n', rows) - rows);
  // Bob joined after ann, so he is the one who calls, and the route must be direct over loopback.
  EXPECT_THAT(row, HasSubstr("row=\"ann: connected role=Caller route=host→host 127.0.0.1:")) << err;
  EXPECT_THAT(row, Not(HasSubstr("received=0 "))) << err;
  // From the heading to the end of the log, which leaves out the peer row checked above.
  const std::string summary = err.substr(err.find("INFO call summary:"));
  EXPECT_THAT(summary, HasSubstr("  ann: received ")) << err;
  EXPECT_THAT(summary, Not(HasSubstr("ann: received 0,"))) << err;
  EXPECT_THAT(summary, Not(HasSubstr("no route"))) << err;
  EXPECT_THAT(err, HasSubstr("INFO PASS connected=1")) << err;
}

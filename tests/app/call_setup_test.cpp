/*
 * Checks how command-line options become the settings a call starts with: random packet loss,
 * simulated network impairment, a recorded talker read from a WAV file or FIFO, and the ICE
 * servers. Tests parse their options through setup_args, pass the result to one setup function and
 * compare the outcome, or the object it filled in, with what is expected. Where the function logs,
 * stderr is captured around the call and its text checked too. googletest allows one stderr
 * capture at a time, so each capture has to be read back before the next begins.
 */
#include "app/call_setup.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/harness.hpp"
#include "audio/wav.hpp"
#include "voice/rehearsal/impairment.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zc = zelko::zelko_call;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the extra options through the real parser behind a fixed login. If parsing ends in an Exit,
// its text is recorded as a failure; ADD_FAILURE is used because FAIL cannot return from a
// function with a result. The test then carries on with default Args.
zc::Args setup_args(std::vector<std::string> extra) {
  std::vector<std::string> argv{"zelko-call", "--username", "ann", "--password", "pw"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = zc::Args::parse_from(argv);
  if (auto* e = std::get_if<zc::Args::Exit>(&r)) ADD_FAILURE() << e->text;
  return std::get_if<zc::Args>(&r) ? std::get<zc::Args>(r) : zc::Args{};
}

// The process id keeps parallel test runs apart, but two files in one run still need different
// names. The stream is a temporary, so the file is flushed and closed before the path is returned.
// Removing the file is left to the caller.
std::filesystem::path temp_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace

TEST(CallSetup, LossBecomesPartsPerMillionAndIsLoggedAsGiven) {
  struct Case {
    const char* given;
    std::uint32_t ppm;
    const char* shown;
  };
  // One percent is 10000 parts per million, so 2.5 gives 25000. Values outside 0 to 100 are
  // clamped, 150 to 1000000 and -5 to 0, while the log keeps the number as typed. A loss of 0 is
  // logged as well.
  for (const auto& c : std::vector<Case>{{"2.5", 25000, "percent=2.5"},
                                         {"150", 1000000, "percent=150"},
                                         {"-5", 0, "percent=-5"},
                                         {"0", 0, "percent=0"}}) {
    SCOPED_TRACE(c.given);
    zelko::voice::sockets::SocketKnobs knobs;
    ::testing::internal::CaptureStderr();
    // The equals sign keeps a negative value such as -5 attached to its option, instead of leaving
    // it as an argument of its own that starts with a dash.
    zc::apply_loss_option(setup_args({std::string("--loss=") + c.given}), knobs);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(knobs.random_loss_ppm(), c.ppm) << c.given;
    EXPECT_THAT(log, HasSubstr(std::string("WARN dropping incoming packets at random (--loss) ") + c.shown));
  }
}

TEST(CallSetup, NetImpairmentText) {
  struct Case {
    std::vector<std::string> options;
    const char* text;
  };
  // Delay is shown as fixed part plus jitter, so a jitter of 7 alone reads 0+7 ms. Percentages are
  // held within 0 to 100, and a burst length below 1, here 0.2, is raised to 1.
  for (const auto& c : std::vector<Case>{
           {{"--net-delay", "30"}, "loss 0% (bursts of 1), delay 30+0 ms, dup 0%"},
           {{"--net-loss", "150", "--net-dup=-3"}, "loss 100% (bursts of 1), delay 0+0 ms, dup 0%"},
           {{"--net-loss", "5", "--net-burst", "2.5", "--net-jitter", "7", "--net-dup", "1.25"},
            "loss 5% (bursts of 2.5), delay 0+7 ms, dup 1.25%"},
           {{"--net-burst", "0.2"}, "loss 0% (bursts of 1), delay 0+0 ms, dup 0%"},
       }) {
    EXPECT_EQ(zc::display_text(zc::net_impairment_from_args(setup_args(c.options))), c.text) << c.text;
  }
}

// One slot, one impairment: a burst length alone installs nothing, a delay does.
TEST(CallSetup, NetOptionsInstallOnlyWhenTheyAskForSomething) {
  // Both halves share this slot, so the order matters: the burst-only options must come first,
  // while an empty slot can still prove that nothing was installed.
  zelko::voice::sockets::ImpairmentSlot slot;
  ::testing::internal::CaptureStderr();
  zc::install_net_impairment(setup_args({"--net-burst", "5"}), slot);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slot.installed(), nullptr);

  ::testing::internal::CaptureStderr();
  zc::install_net_impairment(setup_args({"--net-delay", "30", "--net-seed", "9"}), slot);
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr("WARN impairing every datagram we send impairment=\"loss 0% (bursts of 1), delay 30+0 ms, "
                "dup 0%\" seed=9"));
  auto* installed = slot.installed();
  // An ASSERT, because the lines after it dereference the pointer.
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->spec().delay, 30u);
  EXPECT_EQ(installed->spec().seed, 9u);
}

TEST(CallSetup, WavInIsLoadedOrRefusedWithItsReason) {
  // 4800 samples at 48000 Hz last 0.1 s, the length the log line below must report.
  std::vector<float> tone(4800, 0.25f);
  const auto good = temp_file("zelko-wav-in-good", zelko::audio::wav::write_mono16(tone, 48000));
  const auto bad =
      temp_file("zelko-wav-in-bad", {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e', ' ', 'f'});
  struct Case {
    std::string path;
    zc::WavInOutcome outcome;
    std::string line;
  };
  // Shared by all three cases, with the good file last, so the samples examined after the loop are
  // those of the one accepted file.
  zelko::audio::harness::CallFiles files;
  for (const auto& c : std::vector<Case>{
           {"/nonexistent/talker.wav", zc::WavInOutcome::Refused,
            "ERROR --wav-in error=\"No such file or directory"},
           {bad.string(), zc::WavInOutcome::Refused,
            "ERROR --wav-in error=\"not a RIFF/WAVE file\" path=" + bad.string()},
           {good.string(), zc::WavInOutcome::Ready,
            "INFO recorded talker (looped) seconds=0.1 rate=48000 gain_db=0 path=" + good.string()},
       }) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zc::prepare_wav_in(setup_args({"--wav-in", c.path}), files), c.outcome) << c.path;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.line));
  }
  auto handed = files.recorded_samples();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->size(), tone.size());
  // Storing 0.25 in 16 bits may move it by a step of about 0.00003, which the tolerance leaves
  // room for.
  EXPECT_NEAR((*handed)[100], 0.25f, 1e-4);  // 48 kHz at 0 dB: as decoded
  std::filesystem::remove(good);
  std::filesystem::remove(bad);
}

// A mono 16-bit file of `seconds` at `rate`, a quiet ramp.
std::vector<std::uint8_t> wav_of(std::uint32_t rate, std::uint64_t seconds) {
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  // Values climb from 0 to 0.099 and start again every 100 samples.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 1000.0f;
  return zelko::audio::wav::write_mono16(samples, rate);
}

// The file loops for the whole call: a call takes no more of it than it plays, and a call of
// 600 s or more refuses a file longer than that rather than hold it.
TEST(CallSetup, WavInTakesWhatTheCallPlaysAndRefusesALongFileForALongCall) {
  const auto twenty = temp_file("zelko-wav-in-twenty", wav_of(8000, 20));
  // One second over the 600 s limit. The low rate keeps the file small: 200 × 601 is 120200
  // samples.
  const auto long_low = temp_file("zelko-wav-in-long-low", wav_of(200, 601));
  struct Case {
    std::filesystem::path path;
    const char* seconds;
    zc::WavInOutcome outcome;
    std::string line;
    std::size_t samples;
  };
  const std::string too_long = "error=\"longer than 600 s, the most a call of 600 s or more takes\"";
  // A call takes up to one second more than its length: 5 s takes 6 s of the 20 s file, and 30 s
  // takes 31 s of the long one. Sample counts are at 48000 Hz whatever the file's rate, so 6 s is
  // 288000. The last case is the largest 64-bit number, where adding that second would wrap round
  // to 0.
  for (const auto& c : std::vector<Case>{
           {twenty, "5", zc::WavInOutcome::Ready, "INFO recorded talker (looped) seconds=6 rate=8000",
            6 * 48000},
           {twenty, "600", zc::WavInOutcome::Ready, "seconds=20 rate=8000", 20 * 48000},
           {long_low, "30", zc::WavInOutcome::Ready, "seconds=31 rate=200", 31 * 48000},
           {long_low, "600", zc::WavInOutcome::Refused, "ERROR --wav-in " + too_long, 0},
           {long_low, "18446744073709551615", zc::WavInOutcome::Refused, too_long, 0},
       }) {
    SCOPED_TRACE(c.path.filename().string() + " --seconds " + c.seconds);
    // Fresh for each case, so samples from an accepted file cannot be mistaken for the result of a
    // refused one.
    zelko::audio::harness::CallFiles files;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zc::prepare_wav_in(setup_args({"--wav-in", c.path.string(), "--seconds", c.seconds}), files),
              c.outcome);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(c.line));
    if (c.outcome == zc::WavInOutcome::Refused) {
      EXPECT_THAT(log, HasSubstr("path=" + c.path.string()));
    }
    const auto handed = files.recorded_samples();
    EXPECT_EQ(handed ? handed->size() : 0, c.samples);
  }
  std::filesystem::remove(twenty);
  std::filesystem::remove(long_low);
}

// A FIFO is read as its writer writes, however it cuts the file; one nobody writes is waited for,
// with a line after a second, until a stop request ends the wait.
TEST(CallSetup, WavInFromAFifoWaitsForItsWriterUntilAStop) {
  const auto fifo =
      std::filesystem::temp_directory_path() / ("zelko-wav-in-fifo" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto bytes = wav_of(16000, 2);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // The odd chunk size of 1001 bytes makes writes end in the middle of 16-bit samples.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    for (std::size_t at = 0; at < bytes.size(); at += 1001)
      (void)!::write(fd, bytes.data() + at, std::min<std::size_t>(1001, bytes.size() - at));
    ::close(fd);
  });
  zelko::audio::harness::CallFiles files;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zc::prepare_wav_in(setup_args({"--wav-in", fifo.string()}), files, [] { return false; }),
            zc::WavInOutcome::Ready);
  writer.join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("seconds=2 rate=16000"));

  int asked = 0;
  ::testing::internal::CaptureStderr();
  // Nobody writes this time. The stop request is granted on the 13th time of asking, late enough
  // for the waiting line to have been logged first.
  EXPECT_EQ(zc::prepare_wav_in(setup_args({"--wav-in", fifo.string()}), files, [&] { return ++asked > 12; }),
            zc::WavInOutcome::Stopped);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("INFO waiting for --wav-in data path=" + fifo.string()));
  // Being stopped while waiting is an outcome of its own and not reported as an error.
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
  std::filesystem::remove(fifo);
}

// Forcing relay with a STUN server but no TURN server is refused, yet --force-relay with no server
// options at all passes.
TEST(CallSetup, ForceRelayNeedsTurnOnlyWithStunGiven) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(zc::ice_settings_usable(setup_args({"--force-relay", "--stun", "stun:127.0.0.1:3478"})));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("ERROR ice settings error=\"force_relay needs a TURN server\""));
  EXPECT_TRUE(zc::ice_settings_usable(setup_args({"--force-relay"})));
  EXPECT_TRUE(zc::ice_settings_usable(setup_args(
      {"--force-relay", "--stun", "stun:a", "--turn", "turn:b", "--turn-user", "u", "--turn-pass", "p"})));
}

// A URL the engine cannot use ends the run before the call, with the option and the URL named;
// the engine would otherwise fail every friend's link (or skip the server) and the call pass.
TEST(CallSetup, UnusableStunAndTurnUrlsAreNamed) {
  // The password is a distinctive string, so the check at the end of the loop can look for it in
  // the log of every case.
  const std::vector<std::string> creds{"--turn-user", "ann", "--turn-pass", "s3cret-pass"};
  auto with_creds = [&](std::vector<std::string> options) {
    options.insert(options.end(), creds.begin(), creds.end());
    return options;
  };
  struct Case {
    std::vector<std::string> options;
    std::string line;  // empty: usable
  };
  // With several URLs, the bad one is named even after a good one. Credentials written inside a
  // URL are replaced by <redacted> up to the @ sign. Blanks around a URL and an empty --stun value
  // are accepted.
  const std::vector<Case> cases{
      {{"--stun", "203.0.113.1:3478"},
       "error=\"url parse: relative URL without a base\" option=--stun value=203.0.113.1:3478"},
      {{"--stun", "stun:"}, "option=--stun value=stun:"},
      {{"--stun", "turn:127.0.0.1:3478"}, "error=\"not a STUN URL\" option=--stun value=turn:127.0.0.1:3478"},
      {{"--stun", "stuns:127.0.0.1"}, "error=\"secure STUN is not supported\" option=--stun"},
      {{"--stun", "stun:127.0.0.1", "--stun", "stun:127.0.0.1:99999"},
       "error=\"url parse: invalid port number\" option=--stun value=stun:127.0.0.1:99999"},
      {{"--stun", "stun:127.0.0.1?x=1"}, "error=\"queries not supported in stun address\""},
      {with_creds({"--turn", "stun:127.0.0.1"}),
       "error=\"not a TURN URL\" option=--turn value=stun:127.0.0.1"},
      {with_creds({"--turn", "turns:127.0.0.1"}), "error=\"secure TURN is not supported\" option=--turn"},
      {with_creds({"--turn", "turn:127.0.0.1?transport=tcp"}),
       "error=\"TURN over TCP is not supported\" option=--turn value=\"turn:127.0.0.1?transport=tcp\""},
      {{"--turn", "turn:127.0.0.1", "--turn-pass", "s3cret-pass"},
       "error=\"needs --turn-user and --turn-pass\" option=--turn value=turn:127.0.0.1"},
      {with_creds({"--turn", "turn:ann:s3cret-pass@"}), "option=--turn value=turn:<redacted>@"},
      {{"--stun", " stun:127.0.0.1:3478 ", "--stun", ""}, ""},
      {with_creds({"--turn", "turn:127.0.0.1:3478?transport=udp"}), ""},
      {with_creds({"--turn", "turn:127.0.0.1", "--stun", "stun:127.0.0.1", "--force-relay"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ::testing::internal::CaptureStderr();
    // The empty expected line doubles as the verdict: no line means the settings must be usable,
    // and then nothing may be logged.
    EXPECT_EQ(zc::ice_settings_usable(setup_args(c.options)), c.line.empty());
    const auto log = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr("ERROR ice settings error="));
      EXPECT_THAT(log, HasSubstr(c.line));
    }
    // Searches for the start of the password only, so a cut-off copy would be caught too.
    EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  }
}

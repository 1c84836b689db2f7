// Debug audio: the recorder's place in the engine, its cut rules and the capture files.
#include "voice/audio_control/debug_audio.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zelko::voice::debugaudio {
namespace {

using namespace std::chrono_literals;
using engine::CaptureReason;
using engine::debug_audio_step;
using Kind = engine::DebugAudioStep::Kind;
using Step = engine::DebugAudioStep;

TEST(DebugAudioStepTest, RecorderFollowsDebugCallAndPipeline) {
  struct Case {
    bool on, call, pipeline, recorder;
    Step step;
  };
  const Case cases[] = {
      {true, true, true, false, {Kind::Start, false, false}},
      {true, true, true, true, {}},
      {true, true, false, true, {Kind::Stop, false, false}},  // the pipeline went: no final capture
      {true, true, false, false, {}},
      {true, false, true, false, {}},                        // only the monitor owns the devices
      {true, false, true, true, {Kind::Stop, true, true}},   // the call ended
      {false, true, true, true, {Kind::Stop, true, false}},  // debug switched off during the call
      {false, false, false, true, {Kind::Stop, false, true}},
      {false, true, true, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_audio_step(c.on, c.call, c.pipeline, c.recorder), c.step)
        << c.on << c.call << c.pipeline << c.recorder;
  }
}

std::vector<FrameFigures> frames(std::initializer_list<FrameFigures> list) { return list; }

TEST(CutRulesTest, LeakingCutsFiveSecondsLaterAndCapturesStaySpaced) {
  CutRules rules;
  const Instant t0 = Instant{} + 36000s;  // 10:00:00
  EXPECT_EQ(rules.on_frames(frames({{false, false}, {true, false}, {true, true}}), t0),
            (std::vector<CaptureReason>{CaptureReason::Leaking, CaptureReason::Unremoved}));
  EXPECT_EQ(rules.pending()->first, CaptureReason::Leaking);  // the first trigger holds the cut
  EXPECT_TRUE(rules.trouble());
  EXPECT_EQ(rules.take_due(t0 + 4999ms), std::nullopt);
  EXPECT_EQ(rules.take_due(t0 + 5s), CaptureReason::Leaking);
  rules.on_captured();
  EXPECT_FALSE(rules.trouble());
  EXPECT_EQ(rules.take_due(t0 + 6s), std::nullopt);

  rules.on_frames(frames({{false, false}}), t0 + 59s);
  rules.on_frames(frames({{true, false}}), t0 + 60s);  // 10:01:00: within 120 s of the last cut
  EXPECT_EQ(rules.take_due(t0 + 65s), std::nullopt);
  EXPECT_EQ(rules.pending(), std::nullopt);             // dropped, not postponed
  rules.on_frames(frames({{false, true}}), t0 + 130s);  // 10:02:10: unremoved turning on
  EXPECT_EQ(rules.take_due(t0 + 135s), CaptureReason::Unremoved);
}

TEST(CutRulesTest, OnePendingCutAtATime) {
  CutRules rules;
  const Instant t = Instant{} + 100s;
  rules.on_cut_request(CaptureReason::HeardEcho, t);
  rules.on_cut_request(CaptureReason::FriendHeard, t + 1s);
  rules.on_frames(frames({{true, false}}), t + 1s);  // a trigger does not replace it either
  EXPECT_EQ(rules.take_due(t + 1999ms), std::nullopt);
  EXPECT_EQ(rules.take_due(t + 2s), CaptureReason::HeardEcho);
  CutRules dev;
  dev.on_cut_request(CaptureReason::Dev, t + 10s);
  EXPECT_EQ(dev.take_due(t + 12s), CaptureReason::Dev);
}

TEST(CutRulesTest, CallEndCapturesOnlyUncapturedTrouble) {
  const Instant t = Instant{} + 100s;
  CutRules clean;
  EXPECT_EQ(clean.on_stop(true, t), std::nullopt);
  CutRules uncaptured;
  uncaptured.on_frames(frames({{true, false}}), t);
  EXPECT_EQ(uncaptured.on_stop(true, t + 1s), CaptureReason::CallEnd);
  EXPECT_EQ(uncaptured.on_stop(false, t + 1s), std::nullopt);  // debug off or pipeline gone
  CutRules captured;
  captured.on_frames(frames({{true, false}}), t);
  ASSERT_TRUE(captured.take_due(t + 5s).has_value());
  captured.on_captured();
  EXPECT_EQ(captured.on_stop(true, t + 10s), std::nullopt);
  captured.on_frames(frames({{false, false}, {true, false}}), t + 20s);  // new trouble, too soon
  EXPECT_EQ(captured.on_stop(true, t + 30s), std::nullopt);
  EXPECT_EQ(captured.on_stop(true, t + 125s), CaptureReason::CallEnd);
}

TEST(CaptureFilesTest, StampAndPair) {
  using std::chrono::system_clock;
  const auto when = system_clock::time_point{} + std::chrono::seconds(1740837902);  // 2025-03-01 14:05:02 UTC
  EXPECT_EQ(capture_stamp(when), "20250301T140502Z");
  EXPECT_EQ(capture_stamp(system_clock::time_point{} - 5s), "19700101T000000Z");

  const auto dir =
      std::filesystem::temp_directory_path() / ("zelko-debug-audio-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  engine::DebugCapture capture{{1, 2, 3}, {'{', '}'}, CaptureReason::HeardEcho};
  const auto path = write_capture_pair(dir / "a" / "b", capture, when);
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, dir / "a" / "b" / "20250301T140502Z-heard-echo.wav");
  std::ifstream wav(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wav), {}), std::string("\1\2\3"));
  std::ifstream json(dir / "a" / "b" / "20250301T140502Z-heard-echo.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(json), {}), "{}");

  // A file where the folder should be: the error comes back.
  std::ofstream(dir / "file") << "x";
  const auto failed = write_capture_pair(dir / "file" / "sub", capture, when);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("file"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(CaptureFilesTest, WrittenAndUploadedIndependently) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelko-debug-upload-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto when = std::chrono::system_clock::time_point{} + std::chrono::seconds(1740837902);
  struct Case {
    bool upload;
    bool with_dir;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "upload " << c.upload << ", dir " << c.with_dir);
    std::vector<engine::EngineEvent> events;
    engine::DebugSettings settings{true, c.upload, std::nullopt};
    if (c.with_dir) settings.dir = dir;
    engine::on_debug_capture(
        settings, {{1}, {2}, CaptureReason::CallEnd},
        [&](engine::EngineEvent e) { events.push_back(std::move(e)); }, when);
    EXPECT_EQ(events.size(), c.upload ? 1u : 0u);
    if (c.upload) {
      EXPECT_EQ(std::get<engine::event::DebugAudioWritten>(events[0]).capture.reason, CaptureReason::CallEnd);
    }
    EXPECT_EQ(std::filesystem::exists(dir / "20250301T140502Z-call-end.wav"), c.with_dir);
    std::filesystem::remove_all(dir);
  }
}

// A file system of its own, as small as asked, mounted for one test and gone after it.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    if (::geteuid() != 0) {
      skip_reason_ = "mounting a small tmpfs needs root";
      return;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "zelko-small-disk-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      skip_reason_ = std::string("no folder to mount on: ") + std::strerror(errno);
      return;
    }
    dir_ = dir;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      skip_reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string skip_reason_;
  bool mounted_ = false;
};

// Every name in a folder, the hidden ones included.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// On a full disk a capture is either both files whole or not there at all:
// with room for nothing the WAV fails part-way, with room for the WAV only the
// sidecar does; neither leaves a file behind, and what failed frees its room.
TEST(CaptureFilesTest, AFullDiskLeavesNoHalfCapture) {
  SmallDisk disk(64 * 1024);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const auto folder = disk.dir() / "captures";
  const auto when = std::chrono::system_clock::time_point{} + std::chrono::seconds(1740837902);

  // Room for nothing: the WAV is four times the disk. The engine's warning says why.
  const engine::DebugSettings settings{true, false, folder};
  ::testing::internal::CaptureStderr();
  engine::on_debug_capture(settings,
                           {std::vector<std::uint8_t>(256 * 1024, 7), {'{', '}'}, CaptureReason::Leaking},
                           nullptr, when);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("audio debug: could not write"), std::string::npos) << warned;
  EXPECT_NE(warned.find("No space left on device"), std::string::npos) << warned;
  EXPECT_TRUE(names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));

  // Room for the WAV only: the sidecar fails, and the WAV goes with it.
  const engine::DebugCapture wav_fits{std::vector<std::uint8_t>(40 * 1024, 1),
                                      std::vector<std::uint8_t>(40 * 1024, ' '), CaptureReason::Unremoved};
  const auto failed = write_capture_pair(folder, wav_fits, when);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("20250301T140502Z-unremoved.json"), std::string::npos)
      << failed.error().display();
  EXPECT_TRUE(names_in(folder).empty()) << ::testing::PrintToString(names_in(folder));

  // What failed gave its room back: a capture that fits is written whole.
  const engine::DebugCapture fits{
      std::vector<std::uint8_t>(20 * 1024, 2), {'{', '"', 'a', '"', ':', '1', '}'}, CaptureReason::CallEnd};
  const auto written = write_capture_pair(folder, fits, when);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"20250301T140502Z-call-end.json", "20250301T140502Z-call-end.wav"}));
  EXPECT_EQ(contents(*written), std::string(20 * 1024, '\2'));
  EXPECT_EQ(contents(folder / "20250301T140502Z-call-end.json"), "{\"a\":1}");
}

}  // namespace
}  // namespace zelko::voice::debugaudio

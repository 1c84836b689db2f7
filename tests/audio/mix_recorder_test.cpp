#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/harness.hpp"
#include "audio/mix_converter.hpp"
#include "audio/wav.hpp"

namespace zelko::audio::harness {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  static inline int made = 0;
  fs::path path =
      fs::temp_directory_path() / ("zelko-mix-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The file holds `samples` 16-bit samples, and its header says so.
std::optional<wav::MonoWav> load_sized(const std::vector<std::uint8_t>& b, std::uint32_t samples) {
  EXPECT_EQ(b.size(), 44u + 2u * samples);
  if (b.size() < 44) return std::nullopt;
  EXPECT_EQ(le32(b, 4), 36u + 2u * samples);
  EXPECT_EQ(le32(b, 40), 2u * samples);
  auto wav = wav::load_mono(b);
  if (!wav) return std::nullopt;
  EXPECT_EQ(wav->samples.size(), samples);
  return std::move(*wav);
}

TEST(MixRecorder, EverySampleHandedOverBeforeTheStopReachesTheFile) {
  TempDir dir;
  const auto path = (dir.path / "mix.wav").string();
  auto [producer, consumer] = make_ring<float>(kMixRingSamples);
  std::atomic<bool> running{true};
  MixFile file(path);
  std::thread t(record_mix, std::move(consumer), std::ref(file), std::cref(running));
  const std::vector<float> s(1000, 0.5f);
  for (int i = 0; i < 7; ++i) producer.push_slice(s);
  producer.push_slice(std::vector<float>(5, -1.0f));
  running = false;
  t.join();
  const auto b = read_file(path);
  ASSERT_EQ(b.size(), 44u + 2u * 7005u);
  EXPECT_EQ(le32(b, 4), 36u + 2u * 7005u);
  EXPECT_EQ(le32(b, 40), 2u * 7005u);
  auto wav = wav::load_mono(b);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->rate, 48000u);
  EXPECT_NEAR(wav->samples[0], 0.5f, 1e-4f);
  EXPECT_NEAR(wav->samples.back(), -1.0f, 1e-4f);
}

TEST(MixRecorder, StopsAppendingAtTheSizeFieldsLimitAndStillFinishesAValidHeader) {
  TempDir dir;
  const auto path = (dir.path / "capped.wav").string();
  auto [producer, consumer] = make_ring<float>(kMixRingSamples);
  std::atomic<bool> running{false};
  producer.push_slice(std::vector<float>(3000, 0.25f));
  MixFile file(path, 1234);
  record_mix(std::move(consumer), file, running);
  const auto b = read_file(path);
  ASSERT_EQ(b.size(), 44u + 2u * 1234u);
  EXPECT_EQ(le32(b, 40), 2u * 1234u);
}

// A device switch or a reopen starts a new recorder on the same path: the
// file goes on from where the last one stopped instead of starting again.
TEST(MixRecorder, OneFileForTheWholeCallAcrossRecorderRestarts) {
  TempDir dir;
  const auto path = (dir.path / "call.wav").string();
  std::ofstream(path) << "left over from an earlier run";
  const std::vector<std::vector<float>> runs = {
      std::vector<float>(6000, 0.5f), std::vector<float>(100, -0.5f), std::vector<float>(2500, 0.25f)};
  CallFiles files;
  files.set_mix_path(path);
  for (const auto& samples : runs) {
    auto [producer, consumer] = make_ring<float>(kMixRingSamples);
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::thread t(&CallFiles::run_recorder, &files, std::move(consumer), running);
    producer.push_slice(samples);
    running->store(false);
    t.join();
    // Complete after every stop, should the process end there.
    ASSERT_TRUE(wav::load_mono(read_file(path))) << "after " << samples.size();
  }
  auto wav = load_sized(read_file(path), 8600);
  ASSERT_TRUE(wav && wav->samples.size() == 8600u);
  EXPECT_NEAR(wav->samples[0], 0.5f, 1e-4f);
  EXPECT_NEAR(wav->samples[6050], -0.5f, 1e-4f);
  EXPECT_NEAR(wav->samples.back(), 0.25f, 1e-4f);
  EXPECT_EQ(files.mix_file()->samples(), 8600u);
  EXPECT_EQ(files.recorders_running(), 0u);
}

// A process ended at once (a second Ctrl-C) never finishes the file: what was
// appended must still be a readable WAV of every sample so far.
TEST(MixRecorder, AFileNeverFinishedStillHoldsEverySampleAppended) {
  TempDir dir;
  const auto path = (dir.path / "cut.wav").string();
  MixFile file(path);
  ASSERT_TRUE(file.open());
  ASSERT_TRUE(file.append(std::vector<float>(4800, 0.5f)));
  ASSERT_TRUE(file.append(std::vector<float>(960, -0.5f)));
  auto wav = load_sized(read_file(path), 5760);
  ASSERT_TRUE(wav && wav->samples.size() == 5760u);
  EXPECT_NEAR(wav->samples.back(), -0.5f, 1e-4f);
}

// The file keeps the call's time (all instants passed in): what no recorder heard
// is silence, beside a running recorder nothing is added, a reopen quicker than a
// quarter second adds nothing, and the call's end brings the file up to it.
TEST(MixRecorder, TheTimeNoPipelineRanIsSilence) {
  TempDir dir;
  const auto path = (dir.path / "outage.wav").string();
  const auto t0 = MixFile::Clock::time_point{} + std::chrono::seconds(100);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  MixFile file(path);
  file.begin_call(t0);
  file.begin_call(at(500));                    // the first one stays
  ASSERT_TRUE(file.start_recorder(at(1000)));  // the devices took a second to open
  ASSERT_TRUE(file.append(std::vector<float>(48000, 0.5f)));
  file.stop_recorder();
  ASSERT_TRUE(file.start_recorder(at(5000)));  // down for 3 s
  ASSERT_TRUE(file.start_recorder(at(5500)));  // a device switch: both run for a moment
  ASSERT_TRUE(file.append(std::vector<float>(24000, 0.25f)));
  file.stop_recorder();
  file.stop_recorder();
  ASSERT_TRUE(file.start_recorder(at(5600)));  // 100 ms behind the call's time: left as it is
  ASSERT_TRUE(file.append(std::vector<float>(4800, -0.5f)));
  file.end_call(at(9000));  // a recorder still runs: it writes what it hears
  file.stop_recorder();
  EXPECT_EQ(file.samples(), 268800u);
  file.end_call(at(10000));  // gone for good before the end
  auto wav = load_sized(read_file(path), 480000);
  ASSERT_TRUE(wav && wav->samples.size() == 480000u);
  const auto& x = wav->samples;
  const auto all = [&](std::size_t from, std::size_t to, float v) {
    return std::all_of(x.begin() + from, x.begin() + to, [&](float s) { return std::abs(s - v) < 1e-4f; });
  };
  EXPECT_TRUE(all(0, 48000, 0.0f));
  EXPECT_TRUE(all(48000, 96000, 0.5f));
  EXPECT_TRUE(all(96000, 240000, 0.0f));
  EXPECT_TRUE(all(240000, 264000, 0.25f));
  EXPECT_TRUE(all(264000, 268800, -0.5f));
  EXPECT_TRUE(all(268800, 480000, 0.0f));
}

// A pipeline open but stalled (a suspended device) hears nothing: its time is
// silence too, but only while it is the one recorder (a switch overlaps two).
TEST(MixRecorder, AStalledPipelineIsSilence) {
  TempDir dir;
  const auto path = (dir.path / "stalled.wav").string();
  const auto t0 = MixFile::Clock::time_point{} + std::chrono::seconds(100);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  MixFile file(path);
  file.begin_call(t0);
  ASSERT_TRUE(file.start_recorder(t0));
  ASSERT_TRUE(file.append(std::vector<float>(48000, 0.5f)));
  file.keep_time(at(1100), 0);  // a pipeline's own lag: left as it is
  EXPECT_EQ(file.samples(), 48000u);
  file.keep_time(at(3000), 0);  // stalled for 2 s
  EXPECT_EQ(file.samples(), 144000u);
  ASSERT_TRUE(file.append(std::vector<float>(4800, 0.25f)));
  ASSERT_TRUE(file.start_recorder(at(3100)));
  file.keep_time(at(6000), 0);  // two recorders: the other one hears
  EXPECT_EQ(file.samples(), 148800u);
  file.stop_recorder();
  file.stop_recorder();
  auto wav = load_sized(read_file(path), 148800);
  ASSERT_TRUE(wav);
  const auto& x = wav->samples;
  EXPECT_NEAR(x[47999], 0.5f, 1e-4f);
  EXPECT_TRUE(std::all_of(x.begin() + 48000, x.begin() + 144000, [](float s) { return s == 0.0f; }));
  EXPECT_NEAR(x[144000], 0.25f, 1e-4f);
}

// The whole process stood still (SIGSTOP, a suspended machine) and its pipeline
// went on at once after it: the time lost is silence where it was lost, not at the
// end. What the pipeline made and the recorder has yet to write is no time lost.
TEST(MixRecorder, AfterAPauseTheSilenceGoesWhereTheTimeWent) {
  TempDir dir;
  const auto path = (dir.path / "paused.wav").string();
  const auto t0 = MixFile::Clock::time_point{} + std::chrono::seconds(100);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  MixFile file(path);
  file.begin_call(t0);
  ASSERT_TRUE(file.start_recorder(t0));
  for (int i = 0; i < 60; ++i) {
    file.keep_time(at(100 * i), 4800);
    ASSERT_TRUE(file.append(std::vector<float>(4800, 0.5f)));
  }
  file.keep_time(at(6100), 4800);  // a frame behind: left as it is
  EXPECT_EQ(file.samples(), 288000u);
  file.keep_time(at(16100), 4800);  // stopped for 10 s, and 100 ms made since
  EXPECT_EQ(file.samples(), 768000u);
  ASSERT_TRUE(file.append(std::vector<float>(4800, 0.25f)));
  file.keep_time(at(18100), 96000);  // the recorder fell 2 s behind: all of it is in the ring
  EXPECT_EQ(file.samples(), 772800u);
  ASSERT_TRUE(file.append(std::vector<float>(96000, -0.5f)));
  file.stop_recorder();
  file.end_call(at(18100));
  auto wav = load_sized(read_file(path), 868800);
  ASSERT_TRUE(wav && wav->samples.size() == 868800u);
  const auto& x = wav->samples;
  const auto all = [&](std::size_t from, std::size_t to, float v) {
    return std::all_of(x.begin() + from, x.begin() + to, [&](float s) { return std::abs(s - v) < 1e-4f; });
  };
  EXPECT_TRUE(all(0, 288000, 0.5f));
  EXPECT_TRUE(all(288000, 768000, 0.0f));
  EXPECT_TRUE(all(768000, 772800, 0.25f));
  EXPECT_TRUE(all(772800, 868800, -0.5f));
}

// A call whose devices never opened is silence as long as the call; without the call's
// start (a recorder never ran, nobody began the call) there is nothing to write.
TEST(MixRecorder, ACallWithoutDevicesIsItsSilence) {
  TempDir dir;
  const auto t0 = MixFile::Clock::time_point{} + std::chrono::seconds(100);
  MixFile silent((dir.path / "silent.wav").string());
  silent.begin_call(t0);
  silent.end_call(t0 + std::chrono::seconds(2));
  auto wav = load_sized(read_file(dir.path / "silent.wav"), 96000);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(std::all_of(wav->samples.begin(), wav->samples.end(), [](float s) { return s == 0.0f; }));
  MixFile never((dir.path / "never.wav").string());
  never.end_call(t0);
  EXPECT_FALSE(fs::exists(dir.path / "never.wav"));
}

// The call goes on without the file; why is kept for the end of the call, which
// does not try the file again (one WARN).
TEST(MixRecorder, UnwritablePathCostsOnlyTheFile) {
  auto [producer, consumer] = make_ring<float>(16);
  std::atomic<bool> running{false};
  MixFile file("/nonexistent-folder/mix.wav");
  EXPECT_FALSE(file.trouble());
  ::testing::internal::CaptureStderr();
  file.begin_call(MixFile::Clock::now());
  record_mix(std::move(consumer), file, running);
  file.end_call(MixFile::Clock::now() + std::chrono::seconds(5));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists("/nonexistent-folder/mix.wav"));
  EXPECT_NE(log.find("WARN cannot write the mix error=\"No such file or directory (os error 2)\" "
                     "path=/nonexistent-folder/mix.wav"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(" WARN "), log.rfind(" WARN ")) << log;
  const auto trouble = file.trouble();
  ASSERT_TRUE(trouble);
  EXPECT_FALSE(trouble->opened);
  EXPECT_EQ(trouble->error, "No such file or directory (os error 2)");
}

TEST(MixFile, ConvertsToFortyEightKilohertzAndAppliesTheGain) {
  auto up = mix_file(std::vector<float>(16000, 1.5f), 16000, 0.0f);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->size(), 48000u);
  EXPECT_GT((*up)[24000], 1.0f);  // gain exactly 1: no limiting
  std::vector<float> loud(4800, 1.5f);
  loud[1] = 3.0f;
  auto down = mix_file(loud, 48000, -6.0f);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->size(), 4800u);
  EXPECT_FLOAT_EQ((*down)[0], std::pow(10.0f, -6.0f / 20.0f) * 1.5f);
  EXPECT_EQ((*down)[1], 1.0f);  // limited
  EXPECT_EQ(mix_file({}, 48000, 0.0f).error().display(), "the file has no samples");
  EXPECT_EQ(error_kind(mix_file({0.1f}, 0, 0.0f).error()), ErrorKind::NoSamples);
}

TEST(MixFile, OnlyTheFirstHandOverAndTheFirstPathCount) {
  CallFiles files;
  EXPECT_FALSE(files.recorded_samples());
  EXPECT_FALSE(files.mix_file());
  files.submit_mix({0.1f, 0.2f});
  files.submit_mix({0.9f});
  ASSERT_TRUE(files.recorded_samples());
  EXPECT_EQ(*files.recorded_samples(), (std::vector<float>{0.1f, 0.2f}));
  files.set_mix_path("/tmp/a.wav");
  const auto file = files.mix_file();
  files.set_mix_path("/tmp/b.wav");
  EXPECT_EQ(files.mix_path(), "/tmp/a.wav");
  EXPECT_EQ(files.mix_file(), file);
}

}  // namespace
}  // namespace zelko::audio::harness

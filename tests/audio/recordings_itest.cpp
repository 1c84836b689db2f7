// The files the pipeline writes, read back by independent tools: the wav-out
// mix through the pipeline thread's recorder, and a recorded voice note.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/harness.hpp"
#include "audio/pipeline_handle.hpp"
#include "audio/scripted_backend.hpp"
#include "audio/voice_note.hpp"

namespace zelko::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Tool {
  int status;
  std::string out;
};
// Runs cmd through the shell with stderr folded into stdout, so a failing tool's own message ends
// up in the assertion text. The status is the raw value from pclose: 0 means the command exited
// with 0, while an exit code of 1 reads as 256 on Linux. It is -1 if the pipe could not be opened.
Tool shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, {}};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return {::pclose(p), out};
}
bool installed(const char* tool) { return shell(std::string("command -v ") + tool).status == 0; }

// The process id in the name keeps test processes running at the same time apart. The destructor
// removes the folder even when an ASSERT leaves the test early, so a Folder has to outlive each
// use of the files in it.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("zelko-rec-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

TEST(Recordings, WavOutMixPassesSoxi) {
  if (!installed("soxi")) GTEST_SKIP() << "sox is not installed";
  Folder dir;
  const auto path = dir.path / "mix.wav";
  auto files = std::make_shared<harness::CallFiles>();
  files->set_mix_path(path.string());
  auto backend = std::make_shared<device::ScriptedBackend>();
  backend->add(device::Direction::Render, "spk", "Speakers", {48000, 2, device::SampleFormat::F32});
  backend->set_default(device::Direction::Render, "spk");
  owner::Owner owner(backend);
  AudioSetup setup;
  setup.source = {AudioSource::Silence{}};
  setup.files = files;
  {
    // The inner scope destroys the pipeline handle before soxi and file_size look at the file;
    // reading it earlier would race with the pipeline thread.
    auto [producer, consumer] = packet::make_packet_ring();
    auto h = pipeline::PipelineHandle::open(setup, pipeline::Outgoing{std::move(producer), [] {}}, &owner);
    ASSERT_TRUE(h) << h.error().display();
    h->test_tone();
    // Pumps 100 times 10 ms, one second of device time, in far less real time. The short sleep
    // lets the pipeline thread run between pumps.
    for (int i = 0; i < 100; ++i) {
      backend->pump(10ms);
      std::this_thread::sleep_for(2ms);
    }
  }
  const Tool info = shell("soxi " + path.string());
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Sample Rate    : 48000"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Channels       : 1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("16-bit"), std::string::npos) << info.out;
  // A 44-byte header plus 24000 samples of 2 bytes is 48044 bytes, half of the second that was
  // pumped, which leaves room for a pipeline thread that starts late or lags.
  EXPECT_GE(fs::file_size(path), 44u + 2u * 48000u / 2);
}

TEST(Recordings, RecordedVoiceNotePassesOpusinfoAndOpusdec) {
  if (!installed("opusinfo") || !installed("opusdec")) GTEST_SKIP() << "opus-tools is not installed";
  Folder dir;
  auto [producer, consumer] = make_ring<float>(clip::kNoteRingSamples);
  auto control = std::make_shared<std::atomic<std::uint8_t>>(clip::kKeepRecording);
  std::optional<clip::NoteOutcome> outcome;
  clip::NoteNotices notices;
  // Runs on the recorder thread and writes a local of the test, so outcome may be read only after
  // the join below.
  notices.done = [&](std::uint64_t, clip::NoteOutcome o) { outcome = std::move(o); };
  std::thread t(clip::record_thread, std::move(notices), std::move(consumer), control, 1);
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * i / 48000.0f);
  // The whole second goes in with one push, so the note ring must have room for 48000 samples.
  ASSERT_EQ(producer.push_slice(tone), tone.size());
  // Finish once the recorder has taken it all (the second divides into whole frames).
  for (auto until = std::chrono::steady_clock::now() + 10s;
       producer.size() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(producer.size(), 0u);
  control->store(clip::kFinish);
  t.join();
  ASSERT_TRUE(outcome);
  const auto& note = std::get<clip::NoteRecorded>(*outcome);
  EXPECT_EQ(note.ms, 1000u);
  const auto file = dir.path / "note.opus";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before opusinfo opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(note.file.data()), static_cast<std::streamsize>(note.file.size()));
  const Tool info = shell("opusinfo " + file.string());
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Channels: 1"), std::string::npos) << info.out;
  const Tool dec = shell("opusdec --quiet " + file.string() + " " + (dir.path / "note.wav").string());
  EXPECT_EQ(dec.status, 0) << dec.out;
}

}  // namespace
}  // namespace zelko::audio

// The wav-out recorder on targets a user may give it: a disk that fills, a
// device that takes nothing, and pipes, read or not. Each either holds a WAV
// that says what it holds, or is told once, and the recorder never hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/harness.hpp"
#include "audio/wav.hpp"

namespace zelko::audio::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/zelko_mix_targets_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::vector<float> tone(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f);
  return v;
}

// One recorder over `samples` handed over before the pipeline stopped; its log.
std::string record(const std::string& path, const std::vector<float>& samples) {
  auto [producer, consumer] = make_ring<float>(kMixRingSamples);
  producer.push_slice(samples);
  std::atomic<bool> running{false};
  ::testing::internal::CaptureStderr();
  {
    MixFile file(path);
    record_mix(std::move(consumer), file, running);
  }
  return ::testing::internal::GetCapturedStderr();
}

// A process of its own (a reader of a pipe), stopped by pid.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::string& command) {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  int wait() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Once the reader has the pipe open (it opens it in its own time), a writer of
// the test's own that holds it open until the test closes it.
int reader_there(const fs::path& fifo) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

bool installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A disk of 64 KiB fills 0.68 s into the call; /dev/full takes not even the
// header. Each is one WARN with the path, the reason and the seconds held, and
// what reached the disk is a WAV whose header says how much it holds.
TEST(MixTargets, AFullDiskIsToldAndTheFileSaysWhatItHolds) {
  Folder folder;
  const fs::path disk = folder.path / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); needs root";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  const std::string path = (disk / "mix.wav").string();
  const auto samples = tone(48000);
  const std::string log = record(path, samples);
  const auto b = read_file(path);
  ASSERT_GT(b.size(), 44u + 2u * 30000u);
  ASSERT_LT(b.size(), 44u + 2u * 48000u);
  const std::uint32_t held = (b.size() - 44) / 2;
  EXPECT_EQ(b.size(), 44u + 2u * held);
  EXPECT_EQ(le32(b, 4), 36u + 2u * held);
  EXPECT_EQ(le32(b, 40), 2u * held);
  const auto wav = wav::load_mono(b);
  ASSERT_TRUE(wav);
  EXPECT_NEAR(wav->samples[held - 1], samples[held - 1], 1e-4f);
  EXPECT_NE(log.find("WARN the mix recording stopped error=\"No space left on device (os error 28)\" path=" +
                     path + " seconds=0.68"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(" WARN "), log.rfind(" WARN ")) << log;
  EXPECT_EQ(log.find("mix written"), std::string::npos) << log;

  const std::string full = record("/dev/full", samples);
  EXPECT_NE(full.find("WARN the mix recording stopped error=\"No space left on device (os error 28)\" "
                      "path=/dev/full seconds=0"),
            std::string::npos)
      << full;
}

// A pipe cannot seek: its reader gets a header that leaves the length open and
// every sample after it, which our reader and sox's take.
TEST(MixTargets, APipeReadByCatGetsAStreamReadersTake) {
  Folder folder;
  const fs::path fifo = folder.path / "mix.fifo";
  const fs::path out = folder.path / "out.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child cat("cat '" + fifo.string() + "' > '" + out.string() + "'");
  const int held = reader_there(fifo);
  ASSERT_GE(held, 0);
  const auto samples = tone(30000);
  const std::string log = record(fifo.string(), samples);
  ::close(held);
  EXPECT_EQ(cat.wait(), 0);
  const auto b = read_file(out);
  ASSERT_EQ(b.size(), 44u + 2u * 30000u) << log;
  EXPECT_EQ(le32(b, 40), 0x7FFFF000u);  // a length readers take for "unknown"
  const auto wav = wav::load_mono(b);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->samples.size(), 30000u);
  EXPECT_NEAR(wav->samples[29999], samples[29999], 1e-4f);
  EXPECT_NE(log.find("INFO mix written seconds=0.625 path=" + fifo.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  if (!installed("sox")) GTEST_SKIP() << "sox is not installed";
  // From a pipe too, as `--wav-out >(sox ...)` would give it.
  Child sox("cat '" + out.string() + "' | sox -t wav - -t s16 '" + (folder.path / "out.raw").string() + "'");
  EXPECT_EQ(sox.wait(), 0);
  EXPECT_EQ(fs::file_size(folder.path / "out.raw"), 2u * 30000u);
}

// A pipe whose reader goes away, or stops taking anything: one WARN, and the
// process lives on (a write to a pipe without a reader raises SIGPIPE).
TEST(MixTargets, APipeWhoseReaderGoesAwayOrStallsIsTold) {
  struct Case {
    const char* what;
    const char* reader;  // {} is the pipe
    const char* error;
  };
  const Case cases[] = {
      {"quits", "head -c 100 '{}' > /dev/null", "Broken pipe (os error 32)"},
      {"stops reading", "exec sleep 30 < '{}'", "the pipe's reader took nothing for 2 s"},
  };
  for (const auto& c : cases) {
    Folder folder;
    const fs::path fifo = folder.path / "mix.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string command = c.reader;
    command.replace(command.find("{}"), 2, fifo.string());
    Child reader(command);
    const int held = reader_there(fifo);
    ASSERT_GE(held, 0) << c.what;
    const std::string log = record(fifo.string(), tone(96000));
    ::close(held);
    EXPECT_NE(log.find(std::string("WARN the mix recording stopped error=\"") + c.error +
                       "\" path=" + fifo.string() + " seconds="),
              std::string::npos)
        << c.what << ": " << log;
    EXPECT_EQ(log.find("mix written"), std::string::npos) << c.what << ": " << log;
  }
}

// Nobody opens the pipe for reading: the recorder never blocks in the open, so
// the pipeline that waits for it at its stop is not held up; the open is told.
TEST(MixTargets, APipeNobodyReadsDoesNotHoldThePipelineUp) {
  Folder folder;
  const fs::path fifo = folder.path / "mix.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [producer, consumer] = make_ring<float>(kMixRingSamples);
  producer.push_slice(tone(4800));
  std::atomic<bool> running{true};
  MixFile file(fifo.string());
  ::testing::internal::CaptureStderr();
  auto done = std::async(std::launch::async, [&, ring = std::move(consumer)]() mutable {
    record_mix(std::move(ring), file, running);
  });
  std::this_thread::sleep_for(200ms);
  running = false;  // the pipeline stops, and waits for its recorder
  if (done.wait_for(30s) != std::future_status::ready) {
    // Let a recorder stuck in the open go, so that the test can end.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    if (fd >= 0) ::close(fd);
    ::testing::internal::GetCapturedStderr();
    FAIL() << "the recorder waited for a reader of the pipe past the pipeline's stop";
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARN cannot write the mix error=\"nobody opened the pipe for reading\" path=" +
                     fifo.string()),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zelko::audio::harness

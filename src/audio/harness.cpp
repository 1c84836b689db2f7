#include "audio/harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/wav.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace zelko::audio::harness {

namespace {

constexpr std::string_view kTarget = "zelko_client::audio::harness";
constexpr std::size_t kBlock = 4800;
// A pipeline's own lead and lag (a synthetic source runs up to 150 ms ahead) and
// a reopen quicker than this leave the file as it is; only a file further behind
// the call's time gets silence.
constexpr std::uint64_t kSilenceSlack = 48000 / 4;
// A recorder that heard nothing for this long has a stalled pipeline.
constexpr auto kQuietPipeline = std::chrono::milliseconds(250);

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

void CallFiles::submit_mix(std::vector<float> samples) {
  MutexLock lock(mutex_);
  if (!recorded_) recorded_ = std::make_shared<const std::vector<float>>(std::move(samples));
}

std::shared_ptr<const std::vector<float>> CallFiles::recorded_samples() const {
  MutexLock lock(mutex_);
  return recorded_;
}

void CallFiles::set_mix_path(std::string path) {
  MutexLock lock(mutex_);
  if (path_) return;
  file_ = std::make_shared<MixFile>(path);
  path_ = std::move(path);
}

std::optional<std::string> CallFiles::mix_path() const {
  MutexLock lock(mutex_);
  return path_;
}

std::shared_ptr<MixFile> CallFiles::mix_file() const {
  MutexLock lock(mutex_);
  return file_;
}

void CallFiles::run_recorder(RingConsumer<float> ring, std::shared_ptr<std::atomic<bool>> running) {
  const auto file = mix_file();
  if (!file) return;
  recorders_running_.fetch_add(1);
  record_mix(std::move(ring), *file, *running);
  recorders_running_.fetch_sub(1);
}

void CallFiles::begin_call(MixFile::Clock::time_point at) const {
  if (const auto file = mix_file()) file->begin_call(at);
}

void CallFiles::end_call(MixFile::Clock::time_point end) const {
  if (const auto file = mix_file()) file->end_call(end);
}

MixFile::MixFile(std::string path, std::uint64_t max_samples)
    : path_(std::move(path)), max_samples_(max_samples) {}

MixFile::~MixFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool MixFile::open() {
  MutexLock lock(mutex_);
  return open_locked();
}

bool MixFile::open_locked() {
  if (fd_ >= 0) return !broken_;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ZLOG_WARN(kTarget, "cannot write the mix", log::field("error", Error::from_os(errno).display()),
              log::field("path", path_));
    return false;
  }
  fd_ = fd;
  const auto header = wav::write_mono16({}, 48000);
  if (!write_all(fd_, header.data(), header.size())) broken_ = true;
  return !broken_;
}

bool MixFile::write_locked(std::span<const float> samples) {
  if (fd_ < 0 || broken_) return false;
  // The size fields are 32 bits: past that the file would lie about its length.
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_samples_ - written_, samples.size()));
  if (room < samples.size() && !capped_) {
    capped_ = true;
    ZLOG_WARN(kTarget, "mix file full; later audio is not recorded", log::field("path", path_));
  }
  std::array<std::int16_t, kBlock> pcm{};
  for (std::size_t at = 0; at < room;) {
    const std::size_t n = std::min(kBlock, room - at);
    for (std::size_t i = 0; i < n; ++i) pcm[i] = wav::to_i16(samples[at + i]);
    // At its own offset: finishing the header moves the file position.
    const auto* p = reinterpret_cast<const std::uint8_t*>(pcm.data());
    std::size_t left = n * sizeof(std::int16_t);
    off_t offset = static_cast<off_t>(44 + 2 * (written_ + at));
    while (left > 0) {
      const ssize_t w = ::pwrite(fd_, p, left, offset);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        broken_ = true;
        return false;
      }
      p += w;
      offset += w;
      left -= static_cast<std::size_t>(w);
    }
    at += n;
  }
  written_ += room;
  return true;
}

bool MixFile::write_header_locked() {
  if (!wav::finalize(static_cast<std::uint32_t>(written_ * 2), fd_)) {
    broken_ = true;
    return false;
  }
  return true;
}

bool MixFile::append(std::span<const float> samples) {
  MutexLock lock(mutex_);
  const std::uint64_t before = written_;
  if (!write_locked(samples)) return false;
  // The sizes follow every append: a process that ends without finishing the
  // file (a second Ctrl-C) still leaves it readable up to here.
  return written_ == before || write_header_locked();
}

bool MixFile::catch_up_locked(Clock::time_point now) {
  if (!call_start_ || now <= *call_start_) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *call_start_).count();
  const std::uint64_t due = static_cast<std::uint64_t>(ns) / 1000 * 48 / 1000;
  if (due <= written_ + kSilenceSlack) return false;
  static constexpr std::array<float, kBlock> kZeros{};
  const std::uint64_t before = written_;
  for (std::uint64_t left = due - written_; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left));
    const std::uint64_t at = written_;
    if (!write_locked(std::span(kZeros).first(n)) || written_ - at < n) break;
    left -= n;
  }
  if (written_ == before) return false;
  write_header_locked();
  return true;
}

void MixFile::finish_locked() {
  if (fd_ < 0 || broken_) return;
  if (auto r = wav::finalize(static_cast<std::uint32_t>(written_ * 2), fd_); !r) {
    ZLOG_WARN(kTarget, "could not finish the mix file", log::field("error", r.error().display()));
    return;
  }
  ZLOG_INFO(kTarget, "mix written", log::field("seconds", static_cast<float>(written_) / 48000.0f),
            log::field("path", path_));
}

void MixFile::begin_call(Clock::time_point at) {
  MutexLock lock(mutex_);
  if (!call_start_) call_start_ = at;
}

bool MixFile::start_recorder(Clock::time_point now) {
  MutexLock lock(mutex_);
  if (!open_locked()) return false;
  if (!call_start_) call_start_ = now;
  // Beside a recorder that still runs (a device switch) nothing went unheard.
  if (recorders_ == 0) catch_up_locked(now);
  if (broken_) return false;
  ++recorders_;
  return true;
}

void MixFile::stop_recorder() {
  MutexLock lock(mutex_);
  if (recorders_ > 0) --recorders_;
  finish_locked();
}

void MixFile::recorder_quiet(Clock::time_point now) {
  MutexLock lock(mutex_);
  if (recorders_ == 1) catch_up_locked(now);
}

void MixFile::end_call(Clock::time_point end) {
  MutexLock lock(mutex_);
  if (recorders_ > 0 || !call_start_) return;
  if (open_locked() && catch_up_locked(end)) finish_locked();
}

std::uint64_t MixFile::samples() const {
  MutexLock lock(mutex_);
  return written_;
}

void record_mix(RingConsumer<float> ring, MixFile& file, const std::atomic<bool>& running) {
  auto heard_at = MixFile::Clock::now();
  if (!file.start_recorder(heard_at)) return;
  std::array<float, kBlock> block{};
  for (;;) {
    const bool still_running = running.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t n = ring.pop_slice(block);
      if (n == 0) break;
      heard_at = MixFile::Clock::now();
      if (!file.append(std::span(block).first(n))) {
        file.stop_recorder();
        return;
      }
    }
    if (!still_running) {
      file.stop_recorder();
      return;
    }
    // A pipeline makes its frames at most a few tens of ms apart while it runs.
    if (const auto now = MixFile::Clock::now(); now - heard_at >= kQuietPipeline) file.recorder_quiet(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelko::audio::harness

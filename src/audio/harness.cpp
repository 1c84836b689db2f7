#include "audio/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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
// How long a recorder waits for somebody to open a pipe for reading, and how long
// a pipe may take nothing before its reader counts as gone: the 2 s ring holds
// the mix meanwhile, and the pipeline's stop waits for the recorder.
constexpr auto kReaderWait = std::chrono::seconds(5);
constexpr auto kReaderRetry = std::chrono::milliseconds(50);
constexpr auto kStreamStall = std::chrono::seconds(2);
// A stream's header names a data size that readers take for "unknown": they read
// on to the end of the stream, past it too.
constexpr std::uint64_t kStreamDataBytes = 0x7FFFF000ull;

// A write to a pipe whose reader went away raises SIGPIPE, which ends the
// process; held back on this thread around the write, the write fails with EPIPE.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

bool is_fifo(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Never blocks: a pipe without a reader fails with ENXIO instead of waiting for one.
int open_target(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
}

Error open_error(int code, const std::string& path) {
  if (code == ENXIO && is_fifo(path)) return Error("nobody opened the pipe for reading");
  return Error::from_os(code);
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

bool MixFile::open(const std::atomic<bool>* running) {
  const auto give_up = Clock::now() + kReaderWait;
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (fd_ >= 0) return !broken_;
      const int fd = open_target(path_);
      if (fd >= 0) return start_file_locked(fd);
      const int code = errno;
      const bool wait = code == ENXIO && running && running->load(std::memory_order_acquire) &&
                        Clock::now() < give_up && is_fifo(path_);
      if (!wait) {
        const Error e = open_error(code, path_);
        failure_ = e.display();
        ZLOG_WARN(kTarget, "cannot write the mix", log::field("error", e.display()),
                  log::field("path", path_));
        return false;
      }
    }
    // Not under the lock: nobody else waits on a reader that may never come.
    std::this_thread::sleep_for(kReaderRetry);
  }
}

bool MixFile::open_locked() {
  if (fd_ >= 0) return !broken_;
  const int fd = open_target(path_);
  if (fd < 0) {
    const Error e = open_error(errno, path_);
    failure_ = e.display();
    ZLOG_WARN(kTarget, "cannot write the mix", log::field("error", e.display()), log::field("path", path_));
    return false;
  }
  return start_file_locked(fd);
}

bool MixFile::start_file_locked(int fd) {
  fd_ = fd;
  failure_.reset();
  // A pipe (or anything else that cannot seek) is a stream: its header can never be rewritten.
  stream_ = ::lseek(fd_, 0, SEEK_CUR) < 0;
  std::array<std::uint8_t, wav::kHeaderBytes> header{};
  wav::store_header(header.data(), 1, 48000, stream_ ? kStreamDataBytes : 0);
  std::optional<Error> error;
  put_locked(header, 0, error);
  if (error) fail_locked("the mix recording stopped", *error);
  return !broken_;
}

std::size_t MixFile::put_locked(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                std::optional<Error>& error) {
  std::optional<SigpipeHeld> held;
  if (stream_) held.emplace();
  std::size_t done = 0;
  auto progress = Clock::now();
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const ssize_t w = stream_ ? ::write(fd_, bytes.data() + done, left)
                              : ::pwrite(fd_, bytes.data() + done, left, static_cast<off_t>(offset + done));
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      progress = Clock::now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full pipe: its reader gets a while to take some, then counts as gone.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(progress + kStreamStall - Clock::now());
      pollfd p{fd_, POLLOUT, 0};
      if (wait.count() > 0 && ::poll(&p, 1, static_cast<int>(wait.count())) != 0) continue;
      error = Error(fmt::format("the pipe's reader took nothing for {} s", kStreamStall.count()));
      return done;
    }
    error = w == 0 ? Error("the file took no more bytes") : Error::from_os(errno);
    return done;
  }
  return done;
}

void MixFile::fail_locked(std::string_view message, const Error& error) {
  broken_ = true;
  failure_ = error.display();
  ZLOG_WARN(kTarget, message, log::field("error", error.display()), log::field("path", path_),
            log::field("seconds", static_cast<float>(written_) / 48000.0f));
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
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), n * sizeof(std::int16_t));
    std::optional<Error> error;
    const std::size_t put = put_locked(bytes, wav::kHeaderBytes + 2 * written_, error);
    if (error) {
      // A full disk takes part of a block: the file keeps the whole samples that
      // reached it, and its header says so as far as the disk lets it.
      written_ += put / 2;
      if (!stream_) {
        if (put % 2 != 0 && ::ftruncate(fd_, static_cast<off_t>(wav::kHeaderBytes + 2 * written_)) != 0) {
          // the odd byte stays past the data the header names, where readers stop
        }
        (void)wav::finalize(static_cast<std::uint32_t>(written_ * 2), fd_);
      }
      fail_locked("the mix recording stopped", *error);
      return false;
    }
    written_ += n;
    at += n;
  }
  return true;
}

bool MixFile::write_header_locked() {
  if (stream_) return true;
  if (auto r = wav::finalize(static_cast<std::uint32_t>(written_ * 2), fd_); !r) {
    fail_locked("the mix recording stopped", r.error());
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

bool MixFile::catch_up_locked(Clock::time_point now, std::uint64_t pending) {
  if (!call_start_ || now <= *call_start_) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *call_start_).count();
  const std::uint64_t due = static_cast<std::uint64_t>(ns) / 1000 * 48 / 1000;
  const std::uint64_t held = written_ + pending;
  if (due <= held + kSilenceSlack) return false;
  static constexpr std::array<float, kBlock> kZeros{};
  const std::uint64_t before = written_;
  for (std::uint64_t left = due - held; left > 0;) {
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
  if (!stream_) {
    if (auto r = wav::finalize(static_cast<std::uint32_t>(written_ * 2), fd_); !r) {
      fail_locked("could not finish the mix file", r.error());
      return;
    }
  }
  ZLOG_INFO(kTarget, "mix written", log::field("seconds", static_cast<float>(written_) / 48000.0f),
            log::field("path", path_));
}

std::optional<MixFile::Trouble> MixFile::trouble() const {
  MutexLock lock(mutex_);
  if (!failure_) return std::nullopt;
  return Trouble{*failure_, written_, fd_ >= 0};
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
  if (recorders_ == 0) catch_up_locked(now, 0);
  if (broken_) return false;
  ++recorders_;
  return true;
}

void MixFile::stop_recorder() {
  MutexLock lock(mutex_);
  if (recorders_ > 0) --recorders_;
  finish_locked();
}

void MixFile::keep_time(Clock::time_point now, std::uint64_t pending) {
  MutexLock lock(mutex_);
  if (recorders_ == 1) catch_up_locked(now, pending);
}

void MixFile::end_call(Clock::time_point end) {
  MutexLock lock(mutex_);
  // A failure was told already: the end does not try the file again.
  if (recorders_ > 0 || !call_start_ || failure_) return;
  if (open_locked() && catch_up_locked(end, 0)) finish_locked();
}

std::uint64_t MixFile::samples() const {
  MutexLock lock(mutex_);
  return written_;
}

void record_mix(RingConsumer<float> ring, MixFile& file, const std::atomic<bool>& running) {
  if (!file.open(&running) || !file.start_recorder(MixFile::Clock::now())) return;
  std::array<float, kBlock> block{};
  for (;;) {
    const bool still_running = running.load(std::memory_order_acquire);
    // The clock against the samples: after a pause of the whole process, or a
    // pipeline that made nothing for a while, the silence goes where the time
    // went, ahead of what the pipeline made since.
    file.keep_time(MixFile::Clock::now(), ring.size());
    for (;;) {
      const std::size_t n = ring.pop_slice(block);
      if (n == 0) break;
      if (!file.append(std::span(block).first(n))) {
        file.stop_recorder();
        return;
      }
    }
    if (!still_running) {
      file.stop_recorder();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelko::audio::harness

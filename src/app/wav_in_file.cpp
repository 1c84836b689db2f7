/*
 * Reads WAV bytes from a regular file, a FIFO or a device through one non-blocking descriptor.
 * Each read first polls in short slices, checking for a stop request before every slice. Regular
 * files can also seek and report what is left, while other inputs skip by reading and discarding.
 * Reaching the end is remembered, so later reads return 0 without polling until a seek succeeds.
 */
#include "app/wav_in_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/log_target.hpp"
#include "base/log.hpp"

namespace zelko::zelko_call {

namespace {

constexpr int kPollMs = 100;
// A second without a byte is worth a line, once: the run seems to hang before sign-in otherwise.
constexpr int kIdlePollsTold = 1000 / kPollMs;

}  // namespace

Result<std::unique_ptr<WavInFile>> WavInFile::open(const std::string& path,
                                                   std::function<bool()> stop_requested) {
  // Without O_NONBLOCK a FIFO's open waits for a writer where no stop request can end it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(Error::from_os(errno));
  struct stat st {};
  // A failed fstat counts as not regular, so skip falls back to reading and neither seek nor
  // bytes_left relies on a file position.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return std::unique_ptr<WavInFile>(new WavInFile(fd, regular, path, std::move(stop_requested)));
}

WavInFile::WavInFile(int fd, bool regular, std::string path, std::function<bool()> stop_requested)
    : fd_(fd), regular_(regular), path_(std::move(path)), stop_requested_(std::move(stop_requested)) {}

WavInFile::~WavInFile() { ::close(fd_); }

Result<void> WavInFile::wait_readable() {
  for (;;) {
    if (stop_requested_()) {
      stopped_ = true;
      return std::unexpected(Error("stopped"));
    }
    // A FIFO that has not had a writer yet reports neither data nor a hang-up: the wait goes on.
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_os(errno));
    }
    if (n > 0) {
      idle_polls_ = 0;
      return {};
    }
    // Counts consecutive empty polls: the tenth of 100 ms makes one second. Data resets the count,
    // but told_waiting_ keeps the line from being logged again.
    if (++idle_polls_ == kIdlePollsTold && !told_waiting_) {
      told_waiting_ = true;
      ZLOG_INFO(kTarget, "waiting for --wav-in data", log::field("path", path_));
    }
  }
}

Result<std::size_t> WavInFile::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !at_end_) {
    if (auto ready = wait_readable(); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      // EAGAIN can follow a successful poll because the descriptor stays non-blocking; going round
      // again returns to the wait instead of spinning.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error::from_os(errno));
    }
    // Only a zero read marks the end, so a short count means end of input: asked for 10 bytes with
    // 4 left, the loop reads 4, then 0, and returns 4.
    if (n == 0) at_end_ = true;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> WavInFile::skip(std::uint64_t n) {
  if (regular_) {
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return std::unexpected(Error::from_os(errno));
    return {};
  }
  // Caps the scratch memory at 64 KiB: skipping 100000 bytes takes 65536, then 34464. If the input
  // ends first, the skip still succeeds.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(n, 65536)));
  while (n > 0 && !at_end_) {
    auto got =
        read(std::span(block).first(static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()))));
    if (!got) return std::unexpected(got.error());
    n -= *got;
  }
  return {};
}

std::optional<std::uint64_t> WavInFile::bytes_left() const {
  struct stat st {};
  if (!regular_ || ::fstat(fd_, &st) != 0) return std::nullopt;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  // A skip may have moved past the end, where the unsigned difference would wrap to a huge count;
  // size 1000 at position 1044 gives 0.
  return st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
}

bool WavInFile::seek(std::uint64_t offset) {
  if (!regular_ || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  // Without this, a read after rewinding from the end would return 0 without touching the file.
  at_end_ = false;
  return true;
}

}  // namespace zelko::zelko_call

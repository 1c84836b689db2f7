#include "audio/harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/resampler.hpp"
#include "audio/wav.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace zelko::audio::harness {

namespace {

constexpr std::string_view kTarget = "zelko_client::audio::harness";
constexpr std::size_t kBlock = 4800;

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

Result<std::vector<float>> mix_file(std::vector<float> samples, std::uint32_t rate, float gain_db) {
  if (samples.empty() || rate == 0)
    return std::unexpected(make_error(ErrorKind::NoSamples, "the file has no samples"));
  std::vector<float> out;
  if (rate == 48000) {
    out = std::move(samples);
  } else {
    auto r = resample::Resampler::create(rate, 48000);
    if (!r)
      return std::unexpected(
          make_error(ErrorKind::Resampler, fmt::format("cannot convert {} Hz: {}", rate, r.error().text())));
    auto& rs = **r;
    const std::uint64_t expected = static_cast<std::uint64_t>(samples.size()) * 48000 / rate;
    if (auto p = rs.process(samples); !p)
      return std::unexpected(
          make_error(ErrorKind::Resampler, fmt::format("resampling: {}", p.error().text())));
    auto take = [&] {
      const std::size_t have = rs.queued();
      const std::size_t at = out.size();
      out.resize(at + have);
      rs.pop_up_to(std::span(out).subspan(at), have);
    };
    take();
    const std::vector<float> zeros(1024, 0.0f);
    for (int i = 0; i < 8 && out.size() < expected; ++i) {
      if (auto p = rs.process(zeros); !p)
        return std::unexpected(
            make_error(ErrorKind::Resampler, fmt::format("resampling: {}", p.error().text())));
      take();
    }
    out.resize(std::min<std::uint64_t>(expected, out.size()));
  }
  const float g = std::pow(10.0f, gain_db / 20.0f);
  if (g != 1.0f)
    for (float& s : out) s = std::clamp(s * g, -1.0f, 1.0f);
  return out;
}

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

MixFile::MixFile(std::string path, std::uint64_t max_samples)
    : path_(std::move(path)), max_samples_(max_samples) {}

MixFile::~MixFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool MixFile::open() {
  MutexLock lock(mutex_);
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

bool MixFile::append(std::span<const float> samples) {
  MutexLock lock(mutex_);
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
  // The sizes follow every append: a process that ends without finishing the
  // file (a second Ctrl-C) still leaves it readable up to here.
  if (room > 0 && !wav::finalize(static_cast<std::uint32_t>(written_ * 2), fd_)) {
    broken_ = true;
    return false;
  }
  return true;
}

void MixFile::finish() {
  MutexLock lock(mutex_);
  if (fd_ < 0 || broken_) return;
  if (auto r = wav::finalize(static_cast<std::uint32_t>(written_ * 2), fd_); !r) {
    ZLOG_WARN(kTarget, "could not finish the mix file", log::field("error", r.error().display()));
    return;
  }
  ZLOG_INFO(kTarget, "mix written", log::field("seconds", static_cast<float>(written_) / 48000.0f),
            log::field("path", path_));
}

std::uint64_t MixFile::samples() const {
  MutexLock lock(mutex_);
  return written_;
}

void record_mix(RingConsumer<float> ring, MixFile& file, const std::atomic<bool>& running) {
  if (!file.open()) return;
  std::array<float, kBlock> block{};
  for (;;) {
    const bool still_running = running.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t n = ring.pop_slice(block);
      if (n == 0) break;
      if (!file.append(std::span(block).first(n))) return;
    }
    if (!still_running) {
      file.finish();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelko::audio::harness

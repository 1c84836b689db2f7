#include "audio/harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "audio/resampler.hpp"
#include "audio/wav.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace zelko::audio::harness {

namespace {

constexpr std::string_view kTarget = "zelko_client::audio::harness";
constexpr std::size_t kBlock = 4800;

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const std::vector<float>>& recorded_slot() {
  static std::shared_ptr<const std::vector<float>> s;
  return s;
}
std::optional<std::string>& path_slot() {
  static std::optional<std::string> p;
  return p;
}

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

void submit_mix(std::vector<float> samples) {
  std::lock_guard lock(settings_mutex());
  if (!recorded_slot()) recorded_slot() = std::make_shared<const std::vector<float>>(std::move(samples));
}

std::shared_ptr<const std::vector<float>> recorded_samples() {
  std::lock_guard lock(settings_mutex());
  return recorded_slot();
}

void set_mix_path(std::string path) {
  std::lock_guard lock(settings_mutex());
  if (!path_slot()) path_slot() = std::move(path);
}

std::optional<std::string> mix_path() {
  std::lock_guard lock(settings_mutex());
  return path_slot();
}

namespace {
std::atomic<std::size_t> g_recorders_running{0};
}  // namespace

void mix_recorder_thread(RingConsumer<float> ring, std::string path,
                         std::shared_ptr<std::atomic<bool>> running) {
  g_recorders_running.fetch_add(1);
  record_mix(std::move(ring), path, *running, kMaxMixSamples);
  g_recorders_running.fetch_sub(1);
}

std::size_t mix_recorders_running() { return g_recorders_running.load(); }

void record_mix(RingConsumer<float> ring, const std::string& path, const std::atomic<bool>& running,
                std::uint64_t max_samples) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    ZLOG_WARN(kTarget, "cannot write the mix", log::field("error", Error::from_os(errno).display()),
              log::field("path", path));
    return;
  }
  const auto header = wav::write_mono16({}, 48000);
  if (!write_all(fd.get(), header.data(), header.size())) return;
  std::uint64_t written = 0;
  bool capped = false;
  std::array<float, kBlock> block{};
  std::array<std::int16_t, kBlock> pcm{};
  for (;;) {
    const bool still_running = running.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t n = ring.pop_slice(block);
      if (n == 0) break;
      // The size fields are 32 bits: past that the file would lie about its length.
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(max_samples - written, n));
      if (room < n && !capped) {
        capped = true;
        ZLOG_WARN(kTarget, "mix file full; later audio is not recorded", log::field("path", path));
      }
      for (std::size_t i = 0; i < room; ++i) pcm[i] = wav::to_i16(block[i]);
      if (room > 0 && !write_all(fd.get(), pcm.data(), room * sizeof(std::int16_t))) return;
      written += room;
    }
    if (!still_running) {
      if (auto r = wav::finalize(static_cast<std::uint32_t>(written * 2), fd.get()); !r) {
        ZLOG_WARN(kTarget, "could not finish the mix file", log::field("error", r.error().display()));
      } else {
        ZLOG_INFO(kTarget, "mix written", log::field("seconds", static_cast<float>(written) / 48000.0f),
                  log::field("path", path));
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelko::audio::harness

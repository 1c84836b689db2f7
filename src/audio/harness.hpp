#pragma once
// Rehearsal aids that pass audio through files: the wav-in talker converted
// to 48 kHz and handed over once, and the mix recorder that writes the
// friends' mix to a 16-bit mono WAV file on a thread of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_error.hpp"
#include "base/spsc_ring.hpp"

namespace zelko::audio::harness {

inline constexpr std::size_t kMixRingSamples = 96000;

// The samples at 48 kHz with the gain applied (limited to +-1 unless the gain is
// exactly 1), or "the file has no samples", "cannot convert {} Hz: {}", "resampling: {}".
Result<std::vector<float>> mix_file(std::vector<float> samples, std::uint32_t rate, float gain_db);

// The first hand-over wins; later ones are ignored.
void submit_mix(std::vector<float> samples);
std::shared_ptr<const std::vector<float>> recorded_samples();

// The wav-out path; the first one set stays.
void set_mix_path(std::string path);
std::optional<std::string> mix_path();

// Most samples a 16-bit WAV's 32-bit size fields can describe.
inline constexpr std::uint64_t kMaxMixSamples = (0xFFFFFFFFull - 36) / 2;

// The wav-out file of the whole call: made (an existing file truncated) by the
// first recorder and appended to by every later one, so a device switch or a
// reopen of the audio loses nothing. Recorders may overlap; each call locks.
class MixFile {
 public:
  explicit MixFile(std::string path, std::uint64_t max_samples = kMaxMixSamples);
  ~MixFile();
  MixFile(const MixFile&) = delete;
  MixFile& operator=(const MixFile&) = delete;

  // Creates the file with an empty header the first time; WARN "cannot write
  // the mix" and false when it cannot be made (a later start tries again).
  bool open();
  // False once a write has failed: the file is then left as it is.
  bool append(std::span<const float> samples);
  // The header made to hold every sample so far; INFO "mix written".
  void finish();
  std::uint64_t samples() const;

 private:
  mutable std::mutex mutex_;
  const std::string path_;
  const std::uint64_t max_samples_;
  int fd_ = -1;
  bool broken_ = false;
  bool capped_ = false;
  std::uint64_t written_ = 0;
};

// The process's one file for `path`.
std::shared_ptr<MixFile> call_mix_file(const std::string& path);

// Body of "zelko-mix-recorder": drains the mix ring into the call's file every
// 20 ms until the running flag is clear, then completes the header.
void mix_recorder_thread(RingConsumer<float> ring, std::string path,
                         std::shared_ptr<std::atomic<bool>> running);
// Recorder threads inside mix_recorder_thread: the file is complete once this is 0.
std::size_t mix_recorders_running();
void record_mix(RingConsumer<float> ring, MixFile& file, const std::atomic<bool>& running);

}  // namespace zelko::audio::harness

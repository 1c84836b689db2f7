#pragma once
// Rehearsal aids that pass audio through files: the wav-in talker converted
// to 48 kHz and handed over once, and the mix recorder that writes the
// friends' mix to a 16-bit mono WAV file on a thread of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_error.hpp"
#include "base/spsc_ring.hpp"
#include "base/thread_safety.hpp"

namespace zelko::audio::harness {

inline constexpr std::size_t kMixRingSamples = 96000;

// The samples at 48 kHz with the gain applied (limited to +-1 unless the gain is
// exactly 1), or "the file has no samples", "cannot convert {} Hz: {}", "resampling: {}".
Result<std::vector<float>> mix_file(std::vector<float> samples, std::uint32_t rate, float gain_db);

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
  mutable Mutex mutex_;  // taken alone, by each recorder and by whoever reads the count
  const std::string path_;
  const std::uint64_t max_samples_;
  int fd_ GUARDED_BY(mutex_) = -1;
  bool broken_ GUARDED_BY(mutex_) = false;
  bool capped_ GUARDED_BY(mutex_) = false;
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;
};

// Drains the mix ring into the file every 20 ms until the running flag is
// clear, then completes the header.
void record_mix(RingConsumer<float> ring, MixFile& file, const std::atomic<bool>& running);

// The call's files: the recorded talker and the wav-out mix. One set is made at
// the program's start and handed to the engine's audio; a test makes its own.
class CallFiles {
 public:
  // The first hand-over wins; later ones are ignored.
  void submit_mix(std::vector<float> samples) EXCLUDES(mutex_);
  std::shared_ptr<const std::vector<float>> recorded_samples() const EXCLUDES(mutex_);

  // The wav-out path; the first one set stays.
  void set_mix_path(std::string path) EXCLUDES(mutex_);
  std::optional<std::string> mix_path() const EXCLUDES(mutex_);
  // The wav-out file of the whole call; none without a path.
  std::shared_ptr<MixFile> mix_file() const EXCLUDES(mutex_);

  // Body of "zelko-mix-recorder": record_mix into the call's file.
  void run_recorder(RingConsumer<float> ring, std::shared_ptr<std::atomic<bool>> running);
  // Recorders inside run_recorder: the file is complete once this is 0.
  std::size_t recorders_running() const { return recorders_running_.load(); }

 private:
  mutable Mutex mutex_;  // taken alone; a MixFile's own lock is never taken under it
  std::shared_ptr<const std::vector<float>> recorded_ GUARDED_BY(mutex_);
  std::optional<std::string> path_ GUARDED_BY(mutex_);
  std::shared_ptr<MixFile> file_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> recorders_running_{0};
};

}  // namespace zelko::audio::harness

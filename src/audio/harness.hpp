#pragma once
// Rehearsal aids that pass audio through files: the wav-in talker converted
// to 48 kHz and handed over once, and the mix recorder that writes the
// friends' mix to a 16-bit mono WAV file on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_error.hpp"
#include "base/spsc_ring.hpp"
#include "base/thread_safety.hpp"

namespace zelko::audio::harness {

inline constexpr std::size_t kMixRingSamples = 96000;

// Most samples a 16-bit WAV's 32-bit size fields can describe.
inline constexpr std::uint64_t kMaxMixSamples = (0xFFFFFFFFull - 36) / 2;

// The wav-out file of the whole call: made (an existing file truncated) by the
// first recorder and appended to by every later one, so a device switch or a
// reopen of the audio loses nothing. It keeps the call's time: what no recorder
// heard (the devices down between two pipelines, a stalled pipeline, a pause of
// the whole process) is silence where the time went, so a friend's voice sits
// where it was heard. A target that cannot seek (a pipe) gets a stream: a header
// whose sizes say "as long as it goes" and the samples after it. Recorders may
// overlap; each call locks. Nothing here waits long on the disk or a reader.
class MixFile {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MixFile(std::string path, std::uint64_t max_samples = kMaxMixSamples);
  ~MixFile();
  MixFile(const MixFile&) = delete;
  MixFile& operator=(const MixFile&) = delete;

  // Creates the file with an empty header the first time; WARN "cannot write
  // the mix" and false when it cannot be made (a later start tries again).
  // With `running`, a pipe nobody reads yet is waited for on the caller's
  // thread while the flag is set, for a few seconds at most.
  bool open(const std::atomic<bool>* running = nullptr) EXCLUDES(mutex_);
  // False once a write has failed: the file is then left as it is.
  bool append(std::span<const float> samples) EXCLUDES(mutex_);
  std::uint64_t samples() const EXCLUDES(mutex_);

  // Why the file does not hold the whole call, once a write or the open failed.
  struct Trouble {
    std::string error;
    std::uint64_t samples = 0;  // what the file holds
    bool opened = false;        // false: the file was never made
  };
  std::optional<Trouble> trouble() const EXCLUDES(mutex_);

  // The instant the file's first sample stands for; the first one given stays.
  // Without it the first recorder's start is that instant.
  void begin_call(Clock::time_point at) EXCLUDES(mutex_);
  // A recorder starts at `now`: the file is opened, and when no other recorder
  // runs, the time since its last sample is written as silence. False when the
  // file cannot be written (the recorder then ends; it is not counted).
  bool start_recorder(Clock::time_point now) EXCLUDES(mutex_);
  // A started recorder ends: the header made to hold every sample so far, INFO "mix written".
  void stop_recorder() EXCLUDES(mutex_);
  // A started recorder is about to write the `pending` samples its pipeline made
  // up to `now`: when it is the only one and the file with them is behind the
  // call's time by more than a pipeline's lag (its pipeline stalled, or the whole
  // process stood still), the time lost is silence first.
  void keep_time(Clock::time_point now, std::uint64_t pending) EXCLUDES(mutex_);
  // The call ended at `end`: with no recorder running, silence up to then (the
  // file made now if no pipeline ever ran), and INFO "mix written" once more
  // when that added any.
  void end_call(Clock::time_point end) EXCLUDES(mutex_);

 private:
  bool open_locked() REQUIRES(mutex_);
  // The header of an empty file written to a newly opened `fd`.
  bool start_file_locked(int fd) REQUIRES(mutex_);
  // Bytes at `offset` (in order, on a stream); how many were written before a failure in `error`.
  std::size_t put_locked(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                         std::optional<Error>& error) REQUIRES(mutex_);
  // The samples after those written, without the header; false once a write failed.
  bool write_locked(std::span<const float> samples) REQUIRES(mutex_);
  bool write_header_locked() REQUIRES(mutex_);
  // Silence up to `now` when the file with `pending` samples more is that far
  // behind the call's time; true when it wrote any.
  bool catch_up_locked(Clock::time_point now, std::uint64_t pending) REQUIRES(mutex_);
  void finish_locked() REQUIRES(mutex_);
  // The recording ends here: one WARN `message` with the error, the path and the seconds held.
  void fail_locked(std::string_view message, const Error& error) REQUIRES(mutex_);

  mutable Mutex mutex_;  // taken alone, by each recorder and by whoever reads the count
  const std::string path_;
  const std::uint64_t max_samples_;
  int fd_ GUARDED_BY(mutex_) = -1;
  bool stream_ GUARDED_BY(mutex_) = false;  // cannot seek: the header is never rewritten
  bool broken_ GUARDED_BY(mutex_) = false;
  bool capped_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;
  std::optional<Clock::time_point> call_start_ GUARDED_BY(mutex_);
  std::size_t recorders_ GUARDED_BY(mutex_) = 0;
};

// Starts a recorder on the file, drains the mix ring into it every 20 ms until
// the running flag is clear, then completes the header. Each pass first holds
// the clock against what the file holds (MixFile::keep_time).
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

  // The call's time for the wav-out file (see MixFile); nothing without a path.
  void begin_call(MixFile::Clock::time_point at) const EXCLUDES(mutex_);
  void end_call(MixFile::Clock::time_point end) const EXCLUDES(mutex_);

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

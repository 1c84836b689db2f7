#pragma once
// The audio owner: one thread, "zelko-audio-owner", creates, keeps and drops
// every device stream of the process. Other threads hand it a job and block
// until it answers; a job asked for on the owner thread runs inline.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/audio_error.hpp"
#include "audio/audio_set.hpp"
#include "audio/device_backend.hpp"
#include "audio/device_lookup.hpp"
#include "base/channel.hpp"
#include "base/thread_safety.hpp"

namespace zelko::audio::owner {

struct OpenRequest {
  AudioSetup setup;
  std::optional<pipeline::Outgoing> outgoing;
  Receiver<pipeline::PipelineCommand> commands;
  std::shared_ptr<PipelineStats> stats;
  // The pipeline thread's wake, kept by the command sender.
  std::shared_ptr<device::Parker> parker;
};

struct OpenedPipeline {
  OpenedDevices devices;
  std::uint64_t id = 0;
};

// One owner thread with its held stream sets. The process has one (below);
// tests may make their own.
class Owner {
 public:
  // backend: none uses the process's current backend at each job.
  explicit Owner(std::shared_ptr<device::Backend> backend = nullptr);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  AudioResult<device::DeviceNames> list_devices();
  AudioResult<OpenedPipeline> open_pipeline(OpenRequest request);
  AudioResult<device::DefaultIds> default_device_ids();
  void release_stream(std::uint64_t id);

  // Runs work on the owner thread and returns its answer. A job that throws
  // ends the owner thread; its caller gets "the audio owner's job panicked".
  template <class T>
  AudioResult<T> run(std::function<AudioResult<T>(Owner&)> work);

  bool on_owner_thread() const;
  // Held sets, for checks (owner thread only).
  std::size_t held_count() const { return held_.size(); }

 private:
  using Job = std::function<void()>;
  // Many senders, the owner thread the one taker; closed when the thread ends.
  struct JobQueue {
    Mutex mutex;  // taken alone: neither a caller nor the owner thread holds another lock here
    std::condition_variable ready;
    std::deque<Job> jobs GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
    bool push(Job job);
    std::optional<Job> take();
    void close();
  };
  bool start();
  void body(std::promise<std::thread::id> started);
  device::Backend& backend();
  std::uint64_t hold_streams(OpenAudio set);
  void drop_held_streams(std::uint64_t id);

  std::shared_ptr<device::Backend> backend_;
  std::once_flag start_once_;
  bool up_ = false;
  std::thread::id owner_id_;
  std::shared_ptr<JobQueue> jobs_ = std::make_shared<JobQueue>();
  std::optional<std::thread> thread_;
  std::vector<std::pair<std::uint64_t, OpenAudio>> held_;  // touched on the owner thread only
  std::atomic<std::uint64_t> next_id_{1};
};

// The process's owner, started on first use and never joined.
Owner& process_owner();

AudioResult<device::DeviceNames> list_devices();
AudioResult<OpenedPipeline> open_pipeline(OpenRequest request);
// Never fails: any failure gives both ids absent.
device::DefaultIds default_device_ids();
void release_stream(std::uint64_t id);

// An optional held id; dropping it while present releases that set.
class HeldStreams {
 public:
  HeldStreams() = default;
  HeldStreams(std::uint64_t id, Owner* owner) : id_(id), owner_(owner) {}
  HeldStreams(HeldStreams&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)), owner_(o.owner_) {}
  HeldStreams& operator=(HeldStreams&& o) noexcept;
  HeldStreams(const HeldStreams&) = delete;
  HeldStreams& operator=(const HeldStreams&) = delete;
  ~HeldStreams() { release(); }
  std::optional<std::uint64_t> id() const { return id_; }
  void release();

 private:
  std::optional<std::uint64_t> id_;
  Owner* owner_ = nullptr;
};

// ---- implementation of the job template

template <class T>
AudioResult<T> Owner::run(std::function<AudioResult<T>(Owner&)> work) {
  if (!start()) return std::unexpected(audio_error::thread_stopped());
  if (on_owner_thread()) return work(*this);
  auto reply = std::make_shared<std::promise<AudioResult<T>>>();
  auto answer = reply->get_future();
  // The job holds the only promise: a job that throws breaks it.
  Job job = [this, reply = std::move(reply), work = std::move(work)]() mutable {
    // A throwing job leaves the promise unanswered; the owner loop then ends.
    reply->set_value(work(*this));
  };
  if (!jobs_->push(std::move(job))) return std::unexpected(audio_error::thread_stopped());
  try {
    return answer.get();
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise)
      return std::unexpected(audio_error::device("the audio owner's job panicked"));
    return std::unexpected(audio_error::thread_stopped());
  }
}

}  // namespace zelko::audio::owner

#pragma once
// A device backend driven by its caller, for tests of the stream, owner and
// pipeline logic without a sound server: scripted device lists and defaults,
// refused rates, and streams whose callbacks run when the test pumps them
// (optionally at a drifting clock) or reports an error on them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_backend.hpp"
#include "base/thread_safety.hpp"

namespace zelko::audio::device {

struct ScriptedStreamState {
  ScriptedStreamState(Direction d, std::string key, StreamRequest r, DataCallback on_data,
                      ErrorCallback on_error)
      : direction(d),
        device_key(std::move(key)),
        request(r),
        data(std::move(on_data)),
        error(std::move(on_error)) {}

  // Set as the stream is built, read freely after.
  const Direction direction;
  const std::string device_key;
  const StreamRequest request;

  // Taken first (a pump holds it while it runs the callbacks); the backend's own lock
  // may be taken inside it, never the other way round.
  Mutex mutex;
  bool playing GUARDED_BY(mutex) = false;
  bool closed GUARDED_BY(mutex) = false;
  // Clock error of this stream in parts per million (positive: runs fast).
  double drift_ppm GUARDED_BY(mutex) = 0.0;
  double frame_debt GUARDED_BY(mutex) = 0.0;
  DataCallback data GUARDED_BY(mutex);
  ErrorCallback error GUARDED_BY(mutex);

  void set_drift_ppm(double ppm) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    drift_ppm = ppm;
  }
};

class ScriptedBackend final : public Backend {
 public:
  struct Endpoint {
    Device device;
    StreamConfig config;
  };

  // Adds an endpoint; its id becomes "Scripted:<key>" unless given.
  void add(Direction direction, std::string key, std::optional<std::string> name, StreamConfig config);
  void set_default(Direction direction, std::optional<std::string> key);
  void fail_listing(std::optional<std::string> text) EXCLUDES(mutex_);
  // Refuses streams of the direction at this rate (and buffer, when given).
  void refuse(Direction direction, std::uint32_t rate, std::optional<BufferChoice> buffer = std::nullopt,
              std::string text = "rate refused");
  void fail_play(std::optional<std::string> text) EXCLUDES(mutex_);

  BackendResult<std::vector<Device>> devices(Direction direction) override;
  std::optional<Device> default_device(Direction direction) override;
  BackendResult<StreamConfig> default_config(const Device& device, Direction direction) override;
  BackendResult<std::unique_ptr<Stream>> build_stream(const Device& device, Direction direction,
                                                      const StreamRequest& request, DataCallback data,
                                                      ErrorCallback error) override;

  // Every stream request seen, refused ones included, in order.
  struct Attempt {
    Direction direction;
    StreamRequest request;
    bool built;
  };
  std::vector<Attempt> attempts() const;
  // Streams built and not yet dropped.
  std::vector<std::shared_ptr<ScriptedStreamState>> open_streams() const;

  // Runs every playing stream for the elapsed time at its rate (plus drift):
  // capture streams deliver frames made by the source, render streams are
  // pulled and their mono first channel handed to the sink. Frames are
  // delivered in device buffers of at most 10 ms.
  using CaptureSource = std::function<float(std::uint64_t index)>;
  using RenderSink = std::function<void(std::span<const float> samples)>;
  void pump(std::chrono::microseconds elapsed);
  void set_capture_source(CaptureSource source);
  void set_render_sink(RenderSink sink);
  // Reports an error on every open stream of the direction.
  void report(Direction direction, const Error& error);

 private:
  std::vector<Endpoint>& list(Direction d) REQUIRES(mutex_) {
    return d == Direction::Render ? render_ : capture_;
  }

  // May be taken with a stream's lock held (a pump's source and sink), never before one.
  mutable Mutex mutex_;
  std::vector<Endpoint> render_ GUARDED_BY(mutex_);
  std::vector<Endpoint> capture_ GUARDED_BY(mutex_);
  std::optional<std::string> default_render_ GUARDED_BY(mutex_);
  std::optional<std::string> default_capture_ GUARDED_BY(mutex_);
  std::optional<std::string> listing_error_ GUARDED_BY(mutex_);
  std::optional<std::string> play_error_ GUARDED_BY(mutex_);
  struct Refusal {
    Direction direction;
    std::uint32_t rate;
    std::optional<BufferChoice> buffer;
    std::string text;
  };
  std::vector<Refusal> refusals_ GUARDED_BY(mutex_);
  std::vector<Attempt> attempts_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<ScriptedStreamState>> streams_ GUARDED_BY(mutex_);
  CaptureSource source_ GUARDED_BY(mutex_);
  RenderSink sink_ GUARDED_BY(mutex_);
  std::uint64_t capture_index_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zelko::audio::device

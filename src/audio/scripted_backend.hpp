#pragma once
// A device backend driven by its caller, for tests of the stream, owner and
// pipeline logic without a sound server: scripted device lists and defaults,
// refused rates, and streams whose callbacks run when the test pumps them
// (optionally at a drifting clock) or reports an error on them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_backend.hpp"

namespace zelko::audio::device {

struct ScriptedStreamState {
  Direction direction = Direction::Render;
  std::string device_key;
  StreamRequest request;
  bool playing = false;
  bool closed = false;
  // Clock error of this stream in parts per million (positive: runs fast).
  double drift_ppm = 0.0;
  double frame_debt = 0.0;
  DataCallback data;
  ErrorCallback error;
  std::mutex mutex;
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
  void fail_listing(std::optional<std::string> text) { listing_error_ = std::move(text); }
  // Refuses streams of the direction at this rate (and buffer, when given).
  void refuse(Direction direction, std::uint32_t rate, std::optional<BufferChoice> buffer = std::nullopt,
              std::string text = "rate refused");
  void fail_play(std::optional<std::string> text) { play_error_ = std::move(text); }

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
  std::vector<Endpoint>& list(Direction d) { return d == Direction::Render ? render_ : capture_; }

  mutable std::mutex mutex_;
  std::vector<Endpoint> render_;
  std::vector<Endpoint> capture_;
  std::optional<std::string> default_render_;
  std::optional<std::string> default_capture_;
  std::optional<std::string> listing_error_;
  std::optional<std::string> play_error_;
  struct Refusal {
    Direction direction;
    std::uint32_t rate;
    std::optional<BufferChoice> buffer;
    std::string text;
  };
  std::vector<Refusal> refusals_;
  std::vector<Attempt> attempts_;
  std::vector<std::weak_ptr<ScriptedStreamState>> streams_;
  CaptureSource source_;
  RenderSink sink_;
  std::uint64_t capture_index_ = 0;
};

}  // namespace zelko::audio::device

#include "audio/scripted_backend.hpp"

#include <algorithm>
#include <cstring>

#include "audio/capture_stream.hpp"
#include "audio/playback_stream.hpp"

namespace zelko::audio::device {

namespace {

class ScriptedStream final : public Stream {
 public:
  ScriptedStream(std::shared_ptr<ScriptedStreamState> state, std::optional<std::string> play_error)
      : state_(std::move(state)), play_error_(std::move(play_error)) {}
  ~ScriptedStream() override {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    state_->playing = false;
    // The callbacks hold the stream's state (rings, statistics): release them as a real stream does.
    state_->data = nullptr;
    state_->error = nullptr;
  }
  BackendResult<void> play() override {
    if (play_error_) return fail(*play_error_);
    MutexLock lock(state_->mutex);
    state_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<ScriptedStreamState> state_;
  std::optional<std::string> play_error_;
};

// Writes one float into a buffer slot of the format.
void store(std::byte* at, SampleFormat f, float x) {
  switch (f) {
    case SampleFormat::F32:
      std::memcpy(at, &x, 4);
      break;
    case SampleFormat::I16: {
      const auto v = float_to_sample<std::int16_t>(x);
      std::memcpy(at, &v, 2);
      break;
    }
    case SampleFormat::I32: {
      const auto v = float_to_sample<std::int32_t>(x);
      std::memcpy(at, &v, 4);
      break;
    }
    case SampleFormat::U8:
      *at = static_cast<std::byte>(float_to_sample<std::uint8_t>(x));
      break;
    case SampleFormat::U16: {
      const auto v = float_to_sample<std::uint16_t>(x);
      std::memcpy(at, &v, 2);
      break;
    }
    default:
      break;
  }
}

float load(const std::byte* at, SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: {
      float v;
      std::memcpy(&v, at, 4);
      return v;
    }
    case SampleFormat::I16: {
      std::int16_t v;
      std::memcpy(&v, at, 2);
      return sample_to_float(v);
    }
    case SampleFormat::I32: {
      std::int32_t v;
      std::memcpy(&v, at, 4);
      return sample_to_float(v);
    }
    case SampleFormat::U8:
      return sample_to_float(static_cast<std::uint8_t>(*at));
    case SampleFormat::U16: {
      std::uint16_t v;
      std::memcpy(&v, at, 2);
      return sample_to_float(v);
    }
    default:
      return 0.0f;
  }
}

}  // namespace

void ScriptedBackend::add(Direction direction, std::string key, std::optional<std::string> name,
                          StreamConfig config) {
  MutexLock lock(mutex_);
  Device d;
  d.direction = direction;
  d.id = "Scripted:" + key;
  d.key = std::move(key);
  d.name = std::move(name);
  list(direction).push_back({std::move(d), config});
}

void ScriptedBackend::set_default(Direction direction, std::optional<std::string> key) {
  MutexLock lock(mutex_);
  (direction == Direction::Render ? default_render_ : default_capture_) = std::move(key);
}

void ScriptedBackend::refuse(Direction direction, std::uint32_t rate, std::optional<BufferChoice> buffer,
                             std::string text) {
  MutexLock lock(mutex_);
  refusals_.push_back({direction, rate, buffer, std::move(text)});
}

BackendResult<std::vector<Device>> ScriptedBackend::devices(Direction direction) {
  MutexLock lock(mutex_);
  if (listing_error_) return fail(*listing_error_);
  std::vector<Device> out;
  for (const auto& e : list(direction)) out.push_back(e.device);
  return out;
}

std::optional<Device> ScriptedBackend::default_device(Direction direction) {
  MutexLock lock(mutex_);
  const auto& key = direction == Direction::Render ? default_render_ : default_capture_;
  if (!key) return std::nullopt;
  for (const auto& e : list(direction))
    if (e.device.key == *key) return e.device;
  return std::nullopt;
}

BackendResult<StreamConfig> ScriptedBackend::default_config(const Device& device, Direction direction) {
  if (device.direction != direction)
    return fail(direction == Direction::Render ? "Device does not support output"
                                               : "Device does not support input");
  MutexLock lock(mutex_);
  for (const auto& e : list(direction))
    if (e.device.key == device.key) return e.config;
  return fail("the device is no longer available");
}

BackendResult<std::unique_ptr<Stream>> ScriptedBackend::build_stream(const Device& device,
                                                                     Direction direction,
                                                                     const StreamRequest& request,
                                                                     DataCallback data, ErrorCallback error) {
  MutexLock lock(mutex_);
  for (const auto& r : refusals_) {
    if (r.direction == direction && r.rate == request.rate && (!r.buffer || *r.buffer == request.buffer)) {
      attempts_.push_back({direction, request, false});
      return fail(r.text);
    }
  }
  attempts_.push_back({direction, request, true});
  auto state = std::make_shared<ScriptedStreamState>(direction, device.key, request, std::move(data),
                                                     std::move(error));
  streams_.push_back(state);
  return std::unique_ptr<Stream>(std::make_unique<ScriptedStream>(std::move(state), play_error_));
}

std::vector<ScriptedBackend::Attempt> ScriptedBackend::attempts() const {
  MutexLock lock(mutex_);
  return attempts_;
}

std::vector<std::shared_ptr<ScriptedStreamState>> ScriptedBackend::open_streams() const {
  std::vector<std::shared_ptr<ScriptedStreamState>> alive;
  {
    MutexLock lock(mutex_);
    for (const auto& w : streams_)
      if (auto s = w.lock()) alive.push_back(std::move(s));
  }
  // Each stream's lock with the backend's released: a pump takes them the other way round.
  std::vector<std::shared_ptr<ScriptedStreamState>> out;
  for (auto& s : alive) {
    MutexLock slock(s->mutex);
    if (!s->closed) out.push_back(std::move(s));
  }
  return out;
}

void ScriptedBackend::fail_listing(std::optional<std::string> text) {
  MutexLock lock(mutex_);
  listing_error_ = std::move(text);
}

void ScriptedBackend::fail_play(std::optional<std::string> text) {
  MutexLock lock(mutex_);
  play_error_ = std::move(text);
}

void ScriptedBackend::set_capture_source(CaptureSource source) {
  MutexLock lock(mutex_);
  source_ = std::move(source);
}

void ScriptedBackend::set_render_sink(RenderSink sink) {
  MutexLock lock(mutex_);
  sink_ = std::move(sink);
}

void ScriptedBackend::pump(std::chrono::microseconds elapsed) {
  for (const auto& s : open_streams()) {
    MutexLock slock(s->mutex);
    if (!s->playing || !s->data) continue;
    const auto& req = s->request;
    const std::size_t channels = std::max<std::uint16_t>(req.channels, 1);
    const std::size_t bytes = sample_bytes(req.format);
    s->frame_debt += static_cast<double>(req.rate) * (1.0 + s->drift_ppm * 1e-6) *
                     static_cast<double>(elapsed.count()) / 1e6;
    const std::size_t per_buffer = std::max<std::size_t>(req.rate / 100, 1);
    std::vector<std::byte> buf;
    std::vector<float> mono;
    while (s->frame_debt >= 1.0) {
      const std::size_t frames = std::min<std::size_t>(per_buffer, static_cast<std::size_t>(s->frame_debt));
      s->frame_debt -= static_cast<double>(frames);
      buf.assign(frames * channels * bytes, std::byte{0});
      if (s->direction == Direction::Capture) {
        for (std::size_t i = 0; i < frames; ++i) {
          float v = 0.0f;
          {
            MutexLock lock(mutex_);
            v = source_ ? source_(capture_index_) : 0.0f;
            ++capture_index_;
          }
          for (std::size_t c = 0; c < channels; ++c) store(&buf[(i * channels + c) * bytes], req.format, v);
        }
        s->data(buf);
      } else {
        s->data(buf);
        mono.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) mono[i] = load(&buf[i * channels * bytes], req.format);
        MutexLock lock(mutex_);
        if (sink_) sink_(mono);
      }
    }
  }
}

void ScriptedBackend::report(Direction direction, const Error& error) {
  for (const auto& s : open_streams()) {
    MutexLock slock(s->mutex);
    if (s->direction == direction && s->error) s->error(error);
  }
}

}  // namespace zelko::audio::device

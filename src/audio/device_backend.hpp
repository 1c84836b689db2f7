#pragma once
// The internal device interface: list endpoints by direction, name the
// defaults, read a device's default configuration and build streams with a
// data and an error callback. Streams come back stopped; play() starts them and
// dropping one stops and releases it. Only the audio owner thread calls this.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_types.hpp"
#include "base/error.hpp"

namespace zelko::audio::device {

// Failures carry the device library's own text.
template <class T>
using BackendResult = Result<T>;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual BackendResult<void> play() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Every endpoint of the direction, in the library's order.
  virtual BackendResult<std::vector<Device>> devices(Direction direction) = 0;
  virtual std::optional<Device> default_device(Direction direction) = 0;
  // The device's own rate, channels and format for the direction; a device of
  // the other direction answers "Device does not support input/output".
  virtual BackendResult<StreamConfig> default_config(const Device& device, Direction direction) = 0;
  virtual BackendResult<std::unique_ptr<Stream>> build_stream(const Device& device, Direction direction,
                                                              const StreamRequest& request, DataCallback data,
                                                              ErrorCallback error) = 0;
};

// The process's backend: the sound server's unless a test installed another.
Backend& current_backend();
// Replaces the process's backend (tests); none restores the sound server's.
void install_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> shared_backend();

}  // namespace zelko::audio::device

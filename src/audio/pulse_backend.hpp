#pragma once
// The sound server backend, written directly on libpulse: device lists and
// defaults from a connection kept for queries, and one connection with its own
// event thread shared by the open streams (one wake serves the microphone's
// sound and the speakers' request when the server sends them together). A
// removed device ends its own stream; a vanished server ends every stream on
// the connection; either reaches the stream's error callback.
#include <memory>
#include <mutex>
#include <string_view>

#include "audio/device_backend.hpp"

namespace zelko::audio::device::pulse {

// The host name in device identifiers ("PulseAudio:<endpoint>").
inline constexpr std::string_view kHostName = "PulseAudio";

namespace detail {
class Connection;
struct ConnectionDeleter {
  void operator()(Connection* c) const;
};
}  // namespace detail

class PulseBackend final : public Backend {
 public:
  PulseBackend();
  ~PulseBackend() override;
  BackendResult<std::vector<Device>> devices(Direction direction) override;
  std::optional<Device> default_device(Direction direction) override;
  BackendResult<StreamConfig> default_config(const Device& device, Direction direction) override;
  BackendResult<std::unique_ptr<Stream>> build_stream(const Device& device, Direction direction,
                                                      const StreamRequest& request, DataCallback data,
                                                      ErrorCallback error) override;

 private:
  // One connection serves the queries of an open; it is made again when it failed.
  BackendResult<detail::Connection*> query();
  std::mutex mutex_;
  std::unique_ptr<detail::Connection, detail::ConnectionDeleter> query_;
  // The streams' connection while any stream holds it; made again when it failed.
  std::weak_ptr<detail::Connection> streams_;
};

}  // namespace zelko::audio::device::pulse

#pragma once
// The sound server backend, written directly on libpulse: device lists and
// defaults from a connection kept for queries, and one connection shared by
// the open streams, each on a loop and thread of its own (pulse_loop.hpp;
// one wake serves the microphone's sound and the speakers' request when the
// server sends them together). A removed device ends its own stream; a
// vanished server ends every stream on the connection; either reaches the
// stream's error callback.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "audio/device_backend.hpp"
#include "audio/pulse_loop.hpp"

namespace zelko::audio::device::pulse {

// The host name in device identifiers ("PulseAudio:<endpoint>").
inline constexpr std::string_view kHostName = "PulseAudio";

// Latency the streams ask of the server, in ms. The speakers keep 40 ms
// queued (30 ran dry on a loaded machine) and ask for 10 ms at a time. Each
// request brings two messages: the request, and the server handing back the
// shared memory of an older block it has let go, which it does for every
// block written. They come together or apart (by tens of µs on devices that
// follow our latency, by a few ms on a server whose period is shorter than
// our request), and apart they wake the event thread twice. Without shared
// memory nothing is handed back, but every block then goes through the
// socket, which costs more. 20 ms requests save about a fifth of the
// wake-ups but need a 60 ms queue, since the server gives the device
// (queue - 2 x request) / 2 of latency (with 40 ms it gets none, and with
// keeper streams on the test server this thread then woke ~2,900 times a
// second), and they ran dry more often. Captured sound comes in 10 ms
// fragments whatever buffer is asked: a source that follows the latency of
// its streams (as hardware does) would otherwise deliver in blocks of the
// whole buffer, and 20 ms fragments would send our packets in pairs.
struct Timing {
  std::uint32_t render_queue_ms = 40;
  std::uint32_t render_request_ms = 10;
  std::uint32_t capture_fragment_ms = 10;
};

namespace detail {
class Connection;
struct ConnectionDeleter {
  void operator()(Connection* c) const;
};
}  // namespace detail

class PulseBackend final : public Backend {
 public:
  // Connections run on loops the maker makes (our own unless a benchmark brings another).
  explicit PulseBackend(Timing timing = {}, LoopMaker make_loop = make_own_loop);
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
  Timing timing_;
  LoopMaker make_loop_;
  std::mutex mutex_;
  std::unique_ptr<detail::Connection, detail::ConnectionDeleter> query_;
  // The streams' connection while any stream holds it; made again when it failed.
  std::weak_ptr<detail::Connection> streams_;
};

}  // namespace zelko::audio::device::pulse

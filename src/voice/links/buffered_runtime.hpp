#pragma once
// The runtime every friend's peer connection gets: the built-in one, except that each UDP
// socket is given larger buffers and is wrapped in a HoleSocket, so the impairment and the
// rehearsal knobs reach every peer socket.
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "voice/rehearsal/socket_knobs.hpp"
#include "webrtc/runtime/default_runtime.hpp"

namespace zelko::voice::sockets {

namespace rt = webrtc::runtime;

// The buffer size the engine asks for on every peer socket.
inline constexpr std::uint64_t kPeerSocketBuffer = 1'048'576;

struct SocketBuffers {
  std::uint64_t recv = 0;
  std::uint64_t send = 0;
};

// Asks for `bytes` as receive and then send buffer; the sizes in force afterwards.
Result<SocketBuffers> set_socket_buffers(int fd, std::uint64_t bytes);

class BufferedRuntime final : public rt::Runtime {
 public:
  BufferedRuntime(std::uint64_t bytes, std::shared_ptr<SocketKnobs> knobs,
                  std::shared_ptr<rt::ReactorPool> reactors = std::make_shared<rt::ReactorPool>())
      : inner_(std::move(reactors)), bytes_(bytes), knobs_(std::move(knobs)) {}

  std::uint64_t bytes() const { return bytes_; }

  std::string debug_text() const override;
  rt::TaskHandle spawn(const rt::Executor& ex, rt::Task task) override {
    return inner_.spawn(ex, std::move(task));
  }
  rt::TaskHandle spawn_on_reactor(std::size_t pool_size, const rt::Executor& ex, rt::Task task) override {
    return inner_.spawn_on_reactor(pool_size, ex, std::move(task));
  }
  Result<std::shared_ptr<rt::AsyncUdpSocket>> wrap_udp_socket(const rt::Executor& ex,
                                                              rt::UniqueFd fd) override;
  Result<std::shared_ptr<rt::TcpListenerHandle>> wrap_tcp_listener(const rt::Executor& ex,
                                                                   rt::UniqueFd fd) override {
    return inner_.wrap_tcp_listener(ex, std::move(fd));
  }
  boost::asio::awaitable<Result<std::shared_ptr<rt::TcpStreamHandle>>> connect_tcp(
      rt::SocketAddr addr) override {
    return inner_.connect_tcp(addr);
  }
  boost::asio::awaitable<Result<std::vector<rt::SocketAddr>>> resolve_host(std::string text) override {
    return inner_.resolve_host(std::move(text));
  }
  rt::Instant now() const override { return inner_.now(); }
  boost::asio::awaitable<void> sleep(rt::Duration d) override { return inner_.sleep(d); }
  std::unique_ptr<rt::Interval> interval(rt::Duration period) override { return inner_.interval(period); }
  void block_on(rt::Task task) override { inner_.block_on(std::move(task)); }
  boost::asio::awaitable<void> yield_now() override { return inner_.yield_now(); }
  std::string_view name() const override { return "custom"; }

 private:
  rt::DefaultRuntime inner_;
  std::uint64_t bytes_;
  std::shared_ptr<SocketKnobs> knobs_;
};

// The runtime for one peer connection, spawning on the engine's `reactors`: the plain built-in
// one when ZELKO_NO_SOCKET_BUFFERS is "1" (read on every call), else a BufferedRuntime asking
// for `bytes`, its sockets under `knobs`.
rt::RuntimePtr peer_runtime(std::uint64_t bytes, std::shared_ptr<SocketKnobs> knobs,
                            std::shared_ptr<rt::ReactorPool> reactors);

// Whether peer sockets get the larger buffers (and the HoleSocket) now.
bool socket_buffers_enabled();

}  // namespace zelko::voice::sockets

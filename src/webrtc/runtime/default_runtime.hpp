#pragma once
// The built-in runtime on Boost.Asio, with the reactor pool it spawns on:
// up to 1024 threads "webrtc-rx{N}", each running its own single-threaded
// io_context, started lazily as the round-robin first reaches them.
#include <memory>

#include "webrtc/runtime/reactor_pool.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace zelko::webrtc::runtime {

class DefaultRuntime final : public Runtime {
 public:
  // Runtimes given one pool share its threads; without one, the runtime has a pool of its own.
  explicit DefaultRuntime(std::shared_ptr<ReactorPool> reactors = std::make_shared<ReactorPool>());

  std::string debug_text() const override { return "DefaultRuntime"; }
  TaskHandle spawn(const Executor& ex, Task task) override;
  TaskHandle spawn_on_reactor(std::size_t pool_size, const Executor& ex, Task task) override;
  Result<std::shared_ptr<AsyncUdpSocket>> wrap_udp_socket(const Executor& ex, UniqueFd fd) override;
  Result<std::shared_ptr<TcpListenerHandle>> wrap_tcp_listener(const Executor& ex, UniqueFd fd) override;
  boost::asio::awaitable<Result<std::shared_ptr<TcpStreamHandle>>> connect_tcp(SocketAddr addr) override;
  boost::asio::awaitable<Result<std::vector<SocketAddr>>> resolve_host(std::string text) override;
  Instant now() const override;
  boost::asio::awaitable<void> sleep(Duration d) override;
  std::unique_ptr<Interval> interval(Duration period) override;
  void block_on(Task task) override;
  boost::asio::awaitable<void> yield_now() override;
  std::string_view name() const override { return "asio"; }

 private:
  std::shared_ptr<ReactorPool> reactors_;
};

RuntimePtr default_runtime();

// Starts `task` on `ex` (through a strand of its own) and returns its handle.
TaskHandle spawn_task(const Executor& ex, Task task);

}  // namespace zelko::webrtc::runtime

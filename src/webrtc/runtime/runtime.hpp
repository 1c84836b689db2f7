#pragma once
// The runtime interface of the peer-connection layer: tasks, sockets, timers,
// outgoing TCP and name lookups all go through one shared Runtime object.
// `DefaultRuntime` (default_runtime.hpp) is the built-in one; the voice engine
// supplies its own that wraps it.
//
// Asio has no ambient "current runtime": operations that place work (spawn,
// the socket wrappers) take the executor of the calling context explicitly;
// awaitable operations run on the awaiting coroutine's executor.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webrtc/runtime/fd.hpp"
#include "webrtc/runtime/socket.hpp"
#include "wire/instant.hpp"

namespace zelko::webrtc::runtime {

using Executor = boost::asio::any_io_executor;
using Task = boost::asio::awaitable<void>;
using wire::Duration;
using wire::Instant;

// An owned handle to one spawned task. Dropping it never cancels the task.
class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void detach() {}
  // A finished task is left alone; a running one is cancelled at its next
  // wait and dropped.
  void abort();
  bool is_finished() const;

 private:
  std::shared_ptr<State> state_;
};

class Interval {
 public:
  virtual ~Interval() = default;
  // The instant the tick was scheduled for; the first tick completes at once.
  virtual boost::asio::awaitable<Instant> tick() = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual std::string debug_text() const = 0;                   // 0 fmt
  virtual TaskHandle spawn(const Executor& ex, Task task) = 0;  // 1
  // On a reactor pool thread; where that thread could not start, as spawn(ex, ...).
  virtual TaskHandle spawn_on_reactor(std::size_t pool_size, const Executor& ex, Task task) = 0;  // 2
  // A bound UDP socket registered with ex's I/O context; a failure closes it.
  virtual Result<std::shared_ptr<AsyncUdpSocket>> wrap_udp_socket(const Executor& ex, UniqueFd fd) = 0;  // 3
  // A bound, listening TCP socket.
  virtual Result<std::shared_ptr<TcpListenerHandle>> wrap_tcp_listener(const Executor& ex,
                                                                       UniqueFd fd) = 0;  // 4
  virtual boost::asio::awaitable<Result<std::shared_ptr<TcpStreamHandle>>> connect_tcp(
      SocketAddr addr) = 0;  // 5
  // "host:port", "a.b.c.d:port", "[v6]:port" or "v6:port" (port after the last colon).
  virtual boost::asio::awaitable<Result<std::vector<SocketAddr>>> resolve_host(std::string text) = 0;  // 6
  virtual Instant now() const = 0;                                                                     // 7
  virtual boost::asio::awaitable<void> sleep(Duration d) = 0;                                          // 8
  virtual std::unique_ptr<Interval> interval(Duration period) = 0;                                     // 9
  // Runs the task to its end on a fresh multi-threaded context; not from inside one.
  virtual void block_on(Task task) = 0;                  // 10
  virtual boost::asio::awaitable<void> yield_now() = 0;  // 11
  virtual std::string_view name() const = 0;             // 12
};

using RuntimePtr = std::shared_ptr<Runtime>;

}  // namespace zelko::webrtc::runtime

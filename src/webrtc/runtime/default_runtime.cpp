/*
 * Runs tasks, timers and address lookups for the peer-connection layer on Boost.Asio. spawn_task
 * gives a coroutine a strand of its own and a shared State, through which the handle cancels the
 * task and learns that it ended. spawn_on_reactor takes an executor from the pool and falls back
 * to the caller's when the chosen slot has none. Socket requests pass straight to the built-in
 * wrappers, while resolve_host tries literal addresses before it asks the system resolver.
 */
#include "webrtc/runtime/default_runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "webrtc/runtime/builtin_socket.hpp"
#include "webrtc/runtime/reactor_pool.hpp"

namespace zelko::webrtc::runtime {

namespace asio = boost::asio;

// ---------------------------------------------------------------- tasks

struct TaskHandle::State {
  Executor ex;
  asio::cancellation_signal signal;  // touched only on ex
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
};

void TaskHandle::abort() {
  if (!state_ || state_->finished.load()) return;
  // Only the first call gets past the exchange, so the signal is emitted at most once.
  if (state_->abort_requested.exchange(true)) return;
  // A cancellation signal is not thread-safe, so the emit moves to the task's strand. The task may
  // end before this handler runs, hence the second look at finished; the captured pointer keeps
  // State alive until then.
  asio::dispatch(state_->ex, [s = state_] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::is_finished() const { return state_ && state_->finished.load(); }

TaskHandle spawn_task(const Executor& ex, Task task) {
  auto state = std::make_shared<TaskHandle::State>();
  state->ex = asio::make_strand(ex);
  // The completion handler holds State, and with it the signal behind the slot, until the task
  // ends, so the handle may be dropped at any time.
  asio::co_spawn(
      state->ex, std::move(task),
      asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
        state->finished.store(true);
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          // An aborted wait normally ends the task with operation_aborted, which is the expected
          // outcome of abort() and not worth a log line.
          if (e.code() != asio::error::operation_aborted)
            ZLOG_ERROR("webrtc::runtime::asio", fmt::format("task ended with an error: {}", e.what()));
        } catch (const std::exception& e) {
          ZLOG_ERROR("webrtc::runtime::asio", fmt::format("task ended with an error: {}", e.what()));
        }
      }));
  return TaskHandle(std::move(state));
}

// ---------------------------------------------------------------- reactor pool

namespace {
constexpr std::string_view kPoolTarget = "webrtc::runtime::asio";
}  // namespace

// One thread's context, shared by the thread and its slot so that either may go first.
struct ReactorPool::Reactor {
  std::unique_ptr<asio::io_context> ctx;
};

namespace {

// Each path fulfils the promise before it blocks or returns, because start() waits on the matching
// future. The thread's own reference to the reactor keeps the context alive if the pool goes
// first.
void thread_main(std::size_t index, bool fail_build, std::shared_ptr<ReactorPool::Reactor> reactor,
                 std::promise<std::optional<Executor>> handover) {
  std::string name = fmt::format("webrtc-rx{}", index);
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  try {
    if (fail_build) throw std::runtime_error("injected build failure");
    reactor->ctx = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    ZLOG_ERROR(kPoolTarget, fmt::format("failed to build reactor pool runtime: {}", e.what()));
    handover.set_value(std::nullopt);
    return;
  }
  // Without the guard, run() would return at once, as no work has been posted yet.
  auto work = asio::make_work_guard(*reactor->ctx);
  handover.set_value(Executor(reactor->ctx->get_executor()));
  reactor->ctx->run();  // until the pool ends
}

}  // namespace

// Runs under the slot's once_flag and blocks until the new thread reports its executor or a
// failure. That wait also makes the thread's write to reactor->ctx visible to the destructor. If
// the thread cannot be created, the slot's executor stays empty.
void ReactorPool::start(std::size_t index, Slot& slot) {
  std::promise<std::optional<Executor>> handover;
  auto result = handover.get_future();
  slot.reactor = std::make_shared<Reactor>();
  try {
    slot.thread = std::thread(thread_main, index, fail_build_at_ == static_cast<long>(index), slot.reactor,
                              std::move(handover));
  } catch (const std::system_error& e) {
    ZLOG_ERROR(kPoolTarget, fmt::format("failed to spawn reactor pool thread: {}", e.what()));
    return;
  }
  slot.executor = result.get();
}

// Returns nothing for a slot that failed to start, and keeps doing so on later rounds because its
// once_flag is spent.
std::optional<Executor> ReactorPool::pick(std::size_t pool_size) {
  std::call_once(slots_once_, [&] {
    // The first caller fixes the size: 0 becomes 1, 5000 becomes 1024, and later values are
    // ignored. The vector is built at full length because a Slot holds a once_flag and cannot be
    // moved.
    slots_ = std::vector<Slot>(std::clamp<std::size_t>(pool_size, 1, 1024));
    slots_made_.store(true, std::memory_order_release);
  });
  // With 4 slots, six calls in a row get slots 0, 1, 2, 3, 0, 1.
  const std::size_t index = next_.fetch_add(1) % slots_.size();
  Slot& slot = slots_[index];
  std::call_once(slot.once, [&] { start(index, slot); });
  return slot.executor;
}

ReactorPool::~ReactorPool() {
  for (Slot& slot : slots_) {
    if (!slot.thread.joinable()) continue;
    // stop() makes run() return despite the work guard. The context is null when its build failed,
    // but that thread still has to be joined.
    if (slot.reactor->ctx) slot.reactor->ctx->stop();
    // The last holder may be a task on one of these threads: that one ends by itself.
    if (slot.thread.get_id() == std::this_thread::get_id()) {
      slot.thread.detach();
    } else {
      slot.thread.join();
    }
  }
}

// ---------------------------------------------------------------- DefaultRuntime

namespace {

class TimerInterval final : public Interval {
 public:
  TimerInterval(Duration period, Instant start) : period_(period), start_(start) {}

  asio::awaitable<Instant> tick() override {
    // Due times count from start_, not from the previous tick, so delays do not add up. With a 20
    // ms period and a caller 50 ms late, the ticks due at 20 and 40 ms return at once and the one
    // at 60 ms waits.
    Instant due = start_ + period_ * static_cast<std::int64_t>(ticks_);
    if (std::chrono::steady_clock::now() < due) {
      asio::steady_timer timer(co_await asio::this_coro::executor, due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Counted only after the wait, so a cancelled tick leaves the same due time for the next call.
    ++ticks_;
    co_return due;
  }

 private:
  Duration period_;
  Instant start_;
  std::uint64_t ticks_ = 0;
};

// A literal "a.b.c.d:port", "[v6]:port" or "v6:port" (port after the last colon).
std::optional<SocketAddr> literal_address(std::string_view text) {
  if (auto a = SocketAddr::parse(text)) return a;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Handles unbracketed v6 text: "::1:5000" splits into "::1" and port 5000.
  auto ip = wire::IpAddr::parse_v6(text.substr(0, colon));
  if (!ip) return std::nullopt;
  unsigned port = 0;
  auto digits = text.substr(colon + 1);
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return SocketAddr{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace

TaskHandle DefaultRuntime::spawn(const Executor& ex, Task task) { return spawn_task(ex, std::move(task)); }

DefaultRuntime::DefaultRuntime(std::shared_ptr<ReactorPool> reactors) : reactors_(std::move(reactors)) {}

TaskHandle DefaultRuntime::spawn_on_reactor(std::size_t pool_size, const Executor& ex, Task task) {
  // This tests whether the slot has an executor; an empty one sends the task to the caller's
  // instead.
  if (auto reactor = reactors_->pick(pool_size)) return spawn_task(*reactor, std::move(task));
  return spawn_task(ex, std::move(task));
}

Result<std::shared_ptr<AsyncUdpSocket>> DefaultRuntime::wrap_udp_socket(const Executor& ex, UniqueFd fd) {
  return wrap_builtin_udp(ex, std::move(fd));
}

Result<std::shared_ptr<TcpListenerHandle>> DefaultRuntime::wrap_tcp_listener(const Executor& ex,
                                                                             UniqueFd fd) {
  return wrap_builtin_listener(ex, std::move(fd));
}

asio::awaitable<Result<std::shared_ptr<TcpStreamHandle>>> DefaultRuntime::connect_tcp(SocketAddr addr) {
  return connect_builtin_tcp(addr);
}

asio::awaitable<Result<std::vector<SocketAddr>>> DefaultRuntime::resolve_host(std::string text) {
  if (auto literal = literal_address(text)) co_return std::vector<SocketAddr>{*literal};
  auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(Error("invalid socket address"));
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // The resolver expects a bare host, so brackets left on text that was not accepted as a literal
  // come off here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver runs getaddrinfo on a background thread of its own.
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // numeric_service rejects service names such as "http" as the port, and redirect_error puts a
  // failure into ec instead of throwing.
  auto results = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error(ec.message(), ec.value()));
  std::vector<SocketAddr> out;
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    auto a = ep.address();
    SocketAddr s;
    if (a.is_v4()) {
      s.ip = wire::IpAddr::v4(a.to_v4().to_bytes());
    } else {
      s.ip = wire::IpAddr::v6(a.to_v6().to_bytes());
      s.scope_id = static_cast<std::uint32_t>(a.to_v6().scope_id());
    }
    s.port = ep.port();
    // Keeps the first of equal addresses, so the resolver's order of preference survives.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  co_return out;
}

Instant DefaultRuntime::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> DefaultRuntime::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::unique_ptr<Interval> DefaultRuntime::interval(Duration period) {
  return std::make_unique<TimerInterval>(period, now());
}

// Returns when the context runs out of work, which includes anything the task started there and
// left running.
void DefaultRuntime::block_on(Task task) {
  std::unique_ptr<asio::io_context> ctx;
  try {
    ctx = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the async runtime failed to build: %s\n", e.what());
    std::abort();
  }
  asio::co_spawn(*ctx, std::move(task), asio::detached);
  // The calling thread is one of the workers: 8 cores give 7 extra threads. hardware_concurrency()
  // may report 0, which counts as 1.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { ctx->run(); });
  ctx->run();
  // The threads use ctx by reference, so they must all end before it is destroyed.
  for (auto& t : threads) t.join();
}

asio::awaitable<void> DefaultRuntime::yield_now() {
  // post always queues the resumption, letting handlers already waiting run first; dispatch could
  // continue inline and yield nothing.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

RuntimePtr default_runtime() {
  // The function-local static is initialised once even under concurrent first calls, so callers
  // share one runtime and its pool.
  static RuntimePtr rt = std::make_shared<DefaultRuntime>();
  return rt;
}

}  // namespace zelko::webrtc::runtime

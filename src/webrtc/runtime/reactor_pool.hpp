#pragma once
// The reactor pool behind Runtime::spawn_on_reactor: N slots (N = the first caller's pool
// size clamped to 1..1024), each filled once, on first use, with the executor of a thread
// "webrtc-rx{index}" running a single-threaded io_context, or with nothing when that thread
// could not start. Its owner (the engine, or a runtime made without one) ends the threads
// by dropping it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "webrtc/runtime/runtime.hpp"

namespace zelko::webrtc::runtime {

class ReactorPool {
 public:
  // `fail_build_at`: the slot whose thread fails to build its context (tests; -1: none).
  explicit ReactorPool(long fail_build_at = -1) : fail_build_at_(fail_build_at) {}
  ReactorPool(const ReactorPool&) = delete;
  ReactorPool& operator=(const ReactorPool&) = delete;
  // Stops every started thread and waits for it (never for the calling thread itself).
  ~ReactorPool();

  // The executor of the next slot in round-robin order (starting it if needed).
  std::optional<Executor> pick(std::size_t pool_size);
  // The pool's size once made, 0 before.
  std::size_t size() const { return slots_made_.load(std::memory_order_acquire) ? slots_.size() : 0; }

  struct Reactor;

 private:
  struct Slot {
    std::once_flag once;
    std::optional<Executor> executor;  // none: the thread or its context could not start
    std::shared_ptr<Reactor> reactor;
    std::thread thread;
  };
  void start(std::size_t index, Slot& slot);

  const long fail_build_at_;
  std::once_flag slots_once_;
  std::atomic<bool> slots_made_{false};
  std::vector<Slot> slots_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zelko::webrtc::runtime

#pragma once
// The process-wide reactor pool behind Runtime::spawn_on_reactor: N slots
// (N = the first caller's pool size clamped to 1..1024), each filled once,
// on first use, with the executor of a thread "webrtc-rx{index}" running a
// single-threaded io_context, or with nothing when that thread could not start.
#include <cstddef>
#include <optional>

#include "webrtc/runtime/runtime.hpp"

namespace zelko::webrtc::runtime::reactor_pool {

// The executor of the next slot in round-robin order (starting it if needed).
std::optional<Executor> pick(std::size_t pool_size);
// The pool's size once made, 0 before.
std::size_t size();
// Makes the thread of slot `index` fail to build its context (tests only; -1: none).
void fail_runtime_build_for_tests(long index);

}  // namespace zelko::webrtc::runtime::reactor_pool

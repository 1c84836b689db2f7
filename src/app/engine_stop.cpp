/*
 * Races two things under one Select: a detached thread that drops the engine handle, and an alarm
 * set to the limit. Each rings the same bell, and the answer is whether the drop had finished when
 * the coroutine woke.
 */
#include "app/engine_stop.hpp"

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/select.hpp"

namespace zelko::zelko_call {

boost::asio::awaitable<bool> shut_down_engine(voice::engine::EngineHandle handle,
                                              SteadyClock::duration limit) {
  Select select;
  // Shared ownership, because the thread may outlive this coroutine's frame when the limit passes
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([handle = std::optional<voice::engine::EngineHandle>(std::move(handle)), done,
                 bell = select.bell()]() mutable {
      handle.reset();
      // Stored before the bell rings, so the wait it wakes finds its branch ready.
      done->store(true);
      bell->notify();
    }).detach();
  } catch (const std::system_error&) {
    co_return true;  // the handle went with the refused thread's callable, which waited for the engine
  }
  Alarm give_up(co_await boost::asio::this_coro::executor, select.bell());
  give_up.arm_after(limit);
  const std::array<std::function<bool()>, 2> branches{[&] { return done->load(); },
                                                      [&] { return give_up.ready(); }};
  co_await select.ready(branches);
  co_return done->load();
}

}  // namespace zelko::zelko_call

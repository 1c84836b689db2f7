#pragma once
// Steps an io_context from a test thread, and starts coroutines the test can cancel.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace zelko::testing {

// Runs the io_context until `done` holds or a few seconds have passed.
inline void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(2));
    io.restart();
  }
}

// Runs every handler that is ready, and those they make ready, until none is left.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
  io.restart();
}

// A coroutine with a cancel switch; `finished` is set once it has ended, by
// any path.
struct Cancellable {
  std::shared_ptr<boost::asio::cancellation_signal> signal =
      std::make_shared<boost::asio::cancellation_signal>();
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);

  void cancel() { signal->emit(boost::asio::cancellation_type::terminal); }
};

inline Cancellable spawn_cancellable(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  Cancellable c;
  boost::asio::co_spawn(
      io, std::move(coro),
      boost::asio::bind_cancellation_slot(
          c.signal->slot(),
          // The signal lives as long as the coroutine, whatever the caller keeps.
          [finished = c.finished, signal = c.signal](std::exception_ptr) { *finished = true; }));
  return c;
}

}  // namespace zelko::testing

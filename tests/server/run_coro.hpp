/*
 * Spawns the awaitable on its own context and thread, then blocks the caller until its result or
 * exception arrives.
 */
#pragma once
// Runs one coroutine to its end on a private one-thread context (bounded).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace zelko::testing {

template <class T>
T run_coro(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  std::thread runner([&io] { io.run(); });
  const bool done = fut.wait_for(limit) == std::future_status::ready;
  // Without the stop, run() would go on while the coroutine is pending and the join would never
  // return.
  if (!done) io.stop();
  runner.join();
  if (!done) throw std::runtime_error("the coroutine did not finish in time");
  return fut.get();
}

}  // namespace zelko::testing

#pragma once
// A step before the call (the sign-in, the first connect) that a first Ctrl-C
// or SIGTERM does not wait for: the step goes on alone and its result is
// dropped, so it must own everything it uses.
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/stop_signals.hpp"
#include "base/select.hpp"

namespace zelko::zelko_call {

// Where a stop comes from: the process's signals, or a test's own.
struct StopSource {
  std::function<bool()> requested;
  std::function<void(DoorbellPtr)> ring_on;
};

// The step's result, or none when the stop came first.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> step, StopSource stop) {
  struct Outcome {
    std::atomic<bool> done{false};
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  Select select;
  // Not inside the call's arguments: GCC 12 miscompiles a co_await there.
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, std::move(step),
                        [outcome, bell = select.bell()](std::exception_ptr error, T value) {
                          if (error) {
                            outcome->error = error;
                          } else {
                            outcome->value.emplace(std::move(value));
                          }
                          outcome->done.store(true, std::memory_order_release);
                          bell->notify();
                        });
  stop.ring_on(select.bell());
  const std::array<std::function<bool()>, 2> branches{
      [&] { return outcome->done.load(std::memory_order_acquire); }, [&] { return stop.requested(); }};
  const std::size_t k = co_await select.ready(branches);
  stop.ring_on(nullptr);
  if (k != 0) co_return std::nullopt;
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->value);
}

template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> step) {
  return unless_stopped(std::move(step), StopSource{stop_requested, ring_on_stop});
}

}  // namespace zelko::zelko_call

/*
 * Races an awaited step against a timer and gives back whichever finishes first: the step's own
 * Result, or an error with the text kTimedOut.
 */
#pragma once
// Every awaited peer-connection step of the engine is bounded: 5 s, then "timed out".
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "base/error.hpp"

namespace zelko::voice::engine {

inline constexpr std::chrono::seconds kSignalStepLimit{5};
inline constexpr std::string_view kTimedOut = "timed out";

// Cancelling the timer, as happens when the step wins, ends up in ec instead of being thrown, so
// the losing side finishes quietly.
inline boost::asio::awaitable<void> signal_step_timer(std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

template <class T>
boost::asio::awaitable<Result<T>> signal_step(boost::asio::awaitable<Result<T>> step,
                                              std::chrono::steady_clock::duration limit = kSignalStepLimit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator cancels the loser and waits for it to end before going on, so a step has to
  // respond to cancellation for the limit to hold. Index 1 is the timer.
  auto raced = co_await (std::move(step) || signal_step_timer(limit));
  if (raced.index() == 1) co_return std::unexpected(Error(std::string(kTimedOut)));
  co_return std::move(std::get<0>(raced));
}

}  // namespace zelko::voice::engine

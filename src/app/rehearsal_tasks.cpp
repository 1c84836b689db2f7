/*
 * Sleeps on a coroutine timer, then tells the shared SocketKnobs to kill the sockets or to drop
 * packets. Each task holds its own shared_ptr to the knobs, so they outlive the wait whoever else
 * lets go of them.
 */
#include "app/rehearsal_tasks.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "app/log_target.hpp"
#include "base/deadline.hpp"
#include "base/log.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::zelko_call {

namespace {

boost::asio::awaitable<void> sleep_seconds(std::uint64_t seconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The helper works out the deadline because a plain now + seconds could overflow the clock for a
  // huge count.
  timer.expires_at(deadline_after_seconds(SteadyClock::now(), seconds));
  boost::system::error_code ec;
  // An error of the wait goes into ec instead of being thrown, so the sleep returns normally
  // however the wait ended.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

boost::asio::awaitable<void> kill_sockets_task(std::shared_ptr<voice::sockets::SocketKnobs> knobs,
                                               std::uint64_t after_s) {
  co_await sleep_seconds(after_s);
  ZLOG_WARN(kTarget, "killing every existing socket for good (--kill-sockets-after)");
  knobs->kill_existing_sockets();
}

boost::asio::awaitable<void> drop_packets_task(std::shared_ptr<voice::sockets::SocketKnobs> knobs,
                                               std::uint64_t after_s, std::uint64_t for_s) {
  co_await sleep_seconds(after_s);
  ZLOG_WARN(kTarget, "dropping every packet (--drop-after)", log::field("seconds", for_s));
  // Saturated like every other wait: far beyond any call is as good as for ever.
  const auto length = deadline_after_seconds(SteadyClock::time_point{}, for_s) - SteadyClock::time_point{};
  knobs->drop_everything_for(length);
}

}  // namespace zelko::zelko_call

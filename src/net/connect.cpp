/*
 * Resolves the URL's host, then connects the caller's stream to one of the resulting endpoints;
 * errors come back as values, so either step ends in the returned Result.
 */
#include "net/connect.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelko::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Result<void>> connect_tcp(boost::beast::tcp_stream& stream, const Url& url, Watchdog& dog,
                                          std::string_view timed_out) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // Either step may be pending at expiry, so both are stopped. The handler refers to the local
  // resolver and must be replaced before this coroutine returns.
  dog.on_expiry([&] {
    boost::system::error_code ignored;
    resolver.cancel();
    stream.socket().close(ignored);
  });
  // Expiry reaches the pending step as an ordinary error code, so fired() decides whether the
  // timeout text replaces it.
  auto text = [&](const boost::system::error_code& ec) {
    return dog.fired() ? std::string(timed_out) : ec.message();
  };
  Result<void> result;
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kNoThrow);
  if (rec) {
    result = fail(fmt::format("dns error: {}", text(rec)));
  } else {
    auto [cec, ep] = co_await stream.async_connect(endpoints, kNoThrow);
    (void)ep;
    if (cec) result = fail(fmt::format("connect failed: {}", text(cec)));
  }
  // The resolver ends here; the stream is the caller's.
  dog.on_expiry([&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  });
  co_return result;
}

}  // namespace zelko::net

#pragma once
// The first step of every connection to the chat server: the host resolved
// and a TCP stream connected, both under the connection's watchdog.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string_view>

#include "base/error.hpp"
#include "net/url.hpp"
#include "net/watchdog.hpp"

namespace zelko::net {

// Failures read "dns error: {reason}" or "connect failed: {reason}", the
// reason being `timed_out` once the watchdog has fired. Afterwards, whatever
// the outcome, the watchdog closes `stream` on expiry.
boost::asio::awaitable<Result<void>> connect_tcp(boost::beast::tcp_stream& stream, const Url& url,
                                                 Watchdog& dog, std::string_view timed_out);

}  // namespace zelko::net

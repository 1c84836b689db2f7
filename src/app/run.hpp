#pragma once
// The whole run of zelko-call after the options: set-up checks, sign-in,
// the WebSocket session, then (for now) holding the session for --seconds.
#include <boost/asio/awaitable.hpp>

#include "app/args.hpp"
#include "app/session_task.hpp"

namespace zelko::zelko_call {

// Returns the exit status: 0 when the call time is over, 1 when the server
// connection was lost, 2 for set-up failures and a refused token.
boost::asio::awaitable<int> run(Args args, SessionTaskSettings session_settings = {});

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace zelko::zelko_call

#pragma once
// The whole run of zelko-call after the options: set-up checks, sign-in,
// the WebSocket session, the call and its verdict.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/session_task.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::zelko_call {

// Where the voice engine's links bind their UDP sockets, from
// ZELKO_TEST_UDP_ADDRESSES (comma-separated "ip:port"): tests on one machine
// bind loopback, which host candidates otherwise skip. Empty when unset.
std::vector<std::string> test_udp_addresses();

// Returns the exit status: 0 for a call that passed, 1 for a failed one or a
// lost server connection, 2 for set-up failures, a refused token or a call
// that could not be set up.
boost::asio::awaitable<int> run(Args args, std::shared_ptr<voice::sockets::SocketKnobs> knobs,
                                SessionTaskSettings session_settings = {});

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace zelko::zelko_call

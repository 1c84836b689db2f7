#pragma once
// The socket rehearsals started by the first connected link: every existing
// socket killed for good, or every packet dropped for a while.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::zelko_call {

// Sleeps `after_s`, then WARN "killing every existing socket for good (--kill-sockets-after)".
boost::asio::awaitable<void> kill_sockets_task(std::shared_ptr<voice::sockets::SocketKnobs> knobs,
                                               std::uint64_t after_s);
// Sleeps `after_s`, then WARN "dropping every packet (--drop-after)" and drops for `for_s`.
boost::asio::awaitable<void> drop_packets_task(std::shared_ptr<voice::sockets::SocketKnobs> knobs,
                                               std::uint64_t after_s, std::uint64_t for_s);

}  // namespace zelko::zelko_call

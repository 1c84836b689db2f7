#pragma once
// The release loop for one allocation being released, a task of its own that
// may outlive the Driver: it sends the release traffic on the socket the
// allocation was made from, feeds the server's answers back, runs the
// client's retransmissions, and ends once the server confirmed, the release's
// 30 s ran out or the socket failed, with one summary line. The socket must
// not be read by anyone else meanwhile (the Driver has stopped its receives).
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "webrtc/runtime/runtime.hpp"
#include "webrtc/transport/turn_relayer.hpp"

namespace zelko::webrtc::transport {

boost::asio::awaitable<void> run_turn_release(TurnRelease release,
                                              std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                              runtime::RuntimePtr rt);

}  // namespace zelko::webrtc::transport

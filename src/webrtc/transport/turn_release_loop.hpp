#pragma once
// The Driver's release loop for one allocation being released: sends the
// release traffic on the socket it was allocated from, feeds the server's
// answers back, and ends once the server confirmed or the release's 30 s ran
// out, with one summary line. The socket must not be read by anyone else
// meanwhile (the Driver has stopped its receives by then).
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "webrtc/runtime/runtime.hpp"
#include "webrtc/transport/turn_relayer.hpp"

namespace zelko::webrtc::transport {

boost::asio::awaitable<void> run_turn_release(TurnRelease release,
                                              std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                              runtime::RuntimePtr rt);

}  // namespace zelko::webrtc::transport

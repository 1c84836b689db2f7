#pragma once
// Which outgoing datagrams carry our media, for the count of what left our
// sockets: an RTP packet (RTCP and everything else is not), alone or framed for
// a TURN channel.
#include <cstdint>
#include <span>

namespace zelko::webrtc::peer_connection {

bool carries_rtp(std::span<const std::uint8_t> datagram);

}  // namespace zelko::webrtc::peer_connection

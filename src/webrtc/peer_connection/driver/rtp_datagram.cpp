#include "webrtc/peer_connection/driver/rtp_datagram.hpp"

namespace zelko::webrtc::peer_connection {

namespace {

// Version 2 in the first byte; a second byte of 192 to 223 is an RTCP packet type.
bool is_rtp(std::span<const std::uint8_t> packet) {
  return packet.size() >= 12 && packet[0] >= 128 && packet[0] <= 191 && (packet[1] < 192 || packet[1] > 223);
}

}  // namespace

bool carries_rtp(std::span<const std::uint8_t> datagram) {
  // A TURN channel's frame: channel 0x4000 to 0x4FFF, two bytes of length, the data.
  if (datagram.size() >= 4 && datagram[0] >= 0x40 && datagram[0] <= 0x4F) return is_rtp(datagram.subspan(4));
  return is_rtp(datagram);
}

}  // namespace zelko::webrtc::peer_connection

#pragma once
// The one way into a peer connection's Driver: commands on a bounded queue of
// 256, sent by the connection's operations, its tracks and its ICE-TCP dial
// tasks, taken one at a time by the Driver.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "ice/candidate.hpp"
#include "interceptor/interceptor.hpp"
#include "stack/track.hpp"
#include "webrtc/runtime/socket.hpp"
#include "webrtc/transport/ice_server.hpp"
#include "webrtc/transport/tcp_transport.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::webrtc::peer_connection {

using stack::RTCRtpReceiverId;
using stack::RTCRtpSenderId;
using transport::FourTuple;

inline constexpr std::size_t kCommandQueue = 256;

namespace command {
struct SenderRtp {
  RTCRtpSenderId id;
  wire::RtpPacket packet;
};
struct SenderRtcp {
  RTCRtpSenderId id;
  interceptor::RtcpList packets;
};
struct ReceiverRtcp {
  RTCRtpReceiverId id;
  interceptor::RtcpList packets;
};
struct RemoteIceTcpPassiveCandidate {
  ice::Candidate candidate;
};
struct IncomingTcpStream {
  std::shared_ptr<runtime::TcpStreamHandle> stream;
  FourTuple tuple;
};
struct WriteNotify {};
struct UpdateIceConfiguration {
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::Unspecified;
};
struct IceGathering {};
struct Close {};
}  // namespace command

using DriverCommand =
    std::variant<command::SenderRtp, command::SenderRtcp, command::ReceiverRtcp,
                 command::RemoteIceTcpPassiveCandidate, command::IncomingTcpStream, command::WriteNotify,
                 command::UpdateIceConfiguration, command::IceGathering, command::Close>;

// Our own channel: the Driver's select watches its readiness without taking
// a value, so no command is ever lost to a wait that another source won.
using CommandSender = Sender<DriverCommand>;
using CommandReceiver = Receiver<DriverCommand>;

// The variant's name and its payload; TURN credentials show as "<redacted>".
std::string debug_text(const DriverCommand& command);
// The text of a refused waiting send: "SendError(<command>)".
std::string send_error_text(const DriverCommand& command);

// Sends a command, waiting for room; a refused send gives "SendError(<command>)".
boost::asio::awaitable<Result<void>> send_command(CommandSender& sender, DriverCommand command);

// Debug forms of the payloads, for the Driver's log lines.
std::string debug_text(const wire::RtpPacket& packet);
std::string debug_text(const interceptor::RtcpList& packets);

}  // namespace zelko::webrtc::peer_connection

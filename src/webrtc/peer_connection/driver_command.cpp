/*
 * Renders Driver commands as text and queues them. debug_text visits the variant through
 * CommandText, which prints summaries of packets rather than their bytes, and send_error_text
 * wraps the same text for refused sends. send_command first tries the queue without waiting and
 * suspends only when it is full.
 */
#include "webrtc/peer_connection/driver_command.hpp"

#include <fmt/format.h>

namespace zelko::webrtc::peer_connection {

namespace {

std::string_view rtcp_kind(const wire::RtcpPacket& packet) {
  // Looked up by the variant's index, so the names must keep the order and the number of the
  // alternatives in wire::RtcpPacket.
  static constexpr std::string_view kNames[] = {
      "SenderReport",       "ReceiverReport",        "SourceDescription", "Goodbye",
      "TransportLayerNack", "PictureLossIndication", "TransportLayerCc",  "RawRtcpPacket"};
  return kNames[packet.index()];
}

std::string_view policy_name(RTCIceTransportPolicy p) {
  switch (p) {
    case RTCIceTransportPolicy::All:
      return "All";
    case RTCIceTransportPolicy::Relay:
      return "Relay";
    default:
      return "Unspecified";
  }
}

struct CommandText {
  std::string operator()(const command::SenderRtp& c) const {
    return fmt::format("SenderRtp({}, {})", c.id.debug_text(), debug_text(c.packet));
  }
  std::string operator()(const command::SenderRtcp& c) const {
    return fmt::format("SenderRtcp({}, {})", c.id.debug_text(), debug_text(c.packets));
  }
  std::string operator()(const command::ReceiverRtcp& c) const {
    return fmt::format("ReceiverRtcp({}, {})", c.id.debug_text(), debug_text(c.packets));
  }
  std::string operator()(const command::RemoteIceTcpPassiveCandidate& c) const {
    return fmt::format("RemoteIceTcpPassiveCandidate({})", c.candidate.debug_text());
  }
  std::string operator()(const command::IncomingTcpStream& c) const {
    // A null stream prints as None, so a command without one can still be described.
    return fmt::format("IncomingTcpStream({}, {})", c.stream ? c.stream->debug_text() : "None",
                       c.tuple.debug_text());
  }
  std::string operator()(const command::WriteNotify&) const { return "WriteNotify"; }
  std::string operator()(const command::UpdateIceConfiguration& c) const {
    std::string servers;
    for (const auto& s : c.ice_servers) {
      if (!servers.empty()) servers += ", ";
      servers += s.debug_text();
    }
    return fmt::format("UpdateIceConfiguration {{ ice_servers: [{}], ice_transport_policy: {} }}", servers,
                       policy_name(c.ice_transport_policy));
  }
  std::string operator()(const command::IceGathering&) const { return "IceGathering"; }
  std::string operator()(const command::Close&) const { return "Close"; }
};

}  // namespace

// Gives the number of CSRCs, extensions and payload bytes, not their contents, so a line stays
// short whatever the packet's size.
std::string debug_text(const wire::RtpPacket& packet) {
  const auto& h = packet.header;
  return fmt::format(
      "RtpPacket {{ marker: {}, payload_type: {}, sequence_number: {}, timestamp: {}, ssrc: {}, csrc: {}, "
      "extensions: {}, payload: {} bytes }}",
      h.marker, h.payload_type, h.sequence_number, h.timestamp, h.ssrc, h.csrc.size(), h.extensions.size(),
      packet.payload.size());
}

// Lists the kinds alone, such as [SenderReport, Goodbye]; an empty list gives [].
std::string debug_text(const interceptor::RtcpList& packets) {
  std::string out = "[";
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i) out += ", ";
    out += rtcp_kind(packets[i]);
  }
  return out + "]";
}

std::string debug_text(const DriverCommand& command) { return std::visit(CommandText{}, command); }

// The sender is held by reference across the wait, so it must outlive the coroutine; the command
// lives in the coroutine's own frame.
boost::asio::awaitable<Result<void>> send_command(CommandSender& sender, DriverCommand command) {
  // On success try_send gives nothing; on refusal it gives the reason and hands the command back,
  // which is why it can still be described or sent again after the move.
  auto refused = sender.try_send(std::move(command));
  if (!refused) co_return Result<void>{};
  if (refused->first == TrySendError::Disconnected)
    co_return std::unexpected(Error(send_error_text(refused->second)));
  // Full: the text is made now, in case the Driver goes while we wait.
  auto text = send_error_text(refused->second);
  if (co_await sender.send(std::move(refused->second))) co_return Result<void>{};
  co_return std::unexpected(Error(std::move(text)));
}

std::string send_error_text(const DriverCommand& command) {
  return fmt::format("SendError({})", debug_text(command));
}

}  // namespace zelko::webrtc::peer_connection

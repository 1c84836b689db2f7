#pragma once
// The state enumerations the stack reports, with the byte values callers pass on.
#include <cstdint>
#include <string_view>

namespace zelko::stack {

enum class RTCSignalingState : std::uint8_t {
  Unspecified = 0,
  Stable = 1,
  HaveLocalOffer = 2,
  HaveRemoteOffer = 3,
  HaveLocalPranswer = 4,
  HaveRemotePranswer = 5,
  Closed = 6,
};

enum class RTCIceConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Disconnected = 5,
  Failed = 6,
  Closed = 7,
};

enum class RTCIceGatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

enum class RTCPeerConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};

enum class RTCDtlsTransportState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Closed = 4,
  Failed = 5,
};

enum class RTCSctpTransportState : std::uint8_t {
  Unspecified = 0,
  Connecting = 1,
  Connected = 2,
  Closed = 3
};

// The ICE transport's role as the transport view reports it.
enum class RTCIceRole : std::uint8_t { Unspecified = 0, Controlling = 1, Controlled = 2 };

// The DTLS role a side takes (a=setup): the client starts the handshake.
enum class DtlsRole : std::uint8_t { Auto = 0, Client = 1, Server = 2 };

enum class RTCRtpTransceiverDirection : std::uint8_t {
  Unspecified = 0,
  Sendrecv = 1,
  Sendonly = 2,
  Recvonly = 3,
  Inactive = 4,
};

// can_trickle_ice_candidates: 0 false, 1 true, 2 none (no remote description yet).
enum class CanTrickle : std::uint8_t { False = 0, True = 1, None = 2 };

// "stable", "have-local-offer", ... (the W3C words); "unspecified" for 0.
std::string_view display_text(RTCSignalingState s);
std::string_view display_text(RTCIceConnectionState s);
std::string_view display_text(RTCIceGatheringState s);
std::string_view display_text(RTCPeerConnectionState s);
std::string_view display_text(RTCDtlsTransportState s);
std::string_view display_text(RTCSctpTransportState s);
// "sendrecv", "sendonly", "recvonly", "inactive"; "unspecified" for 0.
std::string_view display_text(RTCRtpTransceiverDirection d);
// The SDP attribute word back to a direction; Unspecified for any other word.
RTCRtpTransceiverDirection direction_from_text(std::string_view word);

bool has_send(RTCRtpTransceiverDirection d);
bool has_recv(RTCRtpTransceiverDirection d);
RTCRtpTransceiverDirection make_direction(bool send, bool recv);
// What the far side of a description with direction d may do: sendonly <-> recvonly.
RTCRtpTransceiverDirection reverse(RTCRtpTransceiverDirection d);
// The common part of two directions (as in an answer: ours limited by theirs).
RTCRtpTransceiverDirection intersect(RTCRtpTransceiverDirection a, RTCRtpTransceiverDirection b);

}  // namespace zelko::stack

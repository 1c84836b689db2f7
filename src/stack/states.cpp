/*
 * Turns the stack's state enumerations into their words and does the arithmetic on transceiver
 * directions. The display_text overloads return views of string literals, so the result outlives
 * the call and needs no copy. The direction functions treat a direction as two flags, send and
 * receive: has_send and has_recv take it apart, make_direction puts it together, and reverse and
 * intersect are built from those three.
 */
#include "stack/states.hpp"

namespace zelko::stack {

std::string_view display_text(RTCSignalingState s) {
  switch (s) {
    case RTCSignalingState::Stable:
      return "stable";
    case RTCSignalingState::HaveLocalOffer:
      return "have-local-offer";
    case RTCSignalingState::HaveRemoteOffer:
      return "have-remote-offer";
    case RTCSignalingState::HaveLocalPranswer:
      return "have-local-pranswer";
    case RTCSignalingState::HaveRemotePranswer:
      return "have-remote-pranswer";
    case RTCSignalingState::Closed:
      return "closed";
    // Breaks to the shared return, which also catches a value outside the enumeration. Having no
    // default label lets a compiler warn when a new enumerator is left out of the switch.
    case RTCSignalingState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view display_text(RTCIceConnectionState s) {
  switch (s) {
    case RTCIceConnectionState::New:
      return "new";
    case RTCIceConnectionState::Checking:
      return "checking";
    case RTCIceConnectionState::Connected:
      return "connected";
    case RTCIceConnectionState::Completed:
      return "completed";
    case RTCIceConnectionState::Disconnected:
      return "disconnected";
    case RTCIceConnectionState::Failed:
      return "failed";
    case RTCIceConnectionState::Closed:
      return "closed";
    case RTCIceConnectionState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view display_text(RTCIceGatheringState s) {
  switch (s) {
    case RTCIceGatheringState::New:
      return "new";
    case RTCIceGatheringState::Gathering:
      return "gathering";
    case RTCIceGatheringState::Complete:
      return "complete";
    case RTCIceGatheringState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view display_text(RTCPeerConnectionState s) {
  switch (s) {
    case RTCPeerConnectionState::New:
      return "new";
    case RTCPeerConnectionState::Connecting:
      return "connecting";
    case RTCPeerConnectionState::Connected:
      return "connected";
    case RTCPeerConnectionState::Disconnected:
      return "disconnected";
    case RTCPeerConnectionState::Failed:
      return "failed";
    case RTCPeerConnectionState::Closed:
      return "closed";
    case RTCPeerConnectionState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view display_text(RTCDtlsTransportState s) {
  switch (s) {
    case RTCDtlsTransportState::New:
      return "new";
    case RTCDtlsTransportState::Connecting:
      return "connecting";
    case RTCDtlsTransportState::Connected:
      return "connected";
    case RTCDtlsTransportState::Closed:
      return "closed";
    case RTCDtlsTransportState::Failed:
      return "failed";
    case RTCDtlsTransportState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view display_text(RTCSctpTransportState s) {
  switch (s) {
    case RTCSctpTransportState::Connecting:
      return "connecting";
    case RTCSctpTransportState::Connected:
      return "connected";
    case RTCSctpTransportState::Closed:
      return "closed";
    case RTCSctpTransportState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view display_text(RTCRtpTransceiverDirection d) {
  switch (d) {
    case RTCRtpTransceiverDirection::Sendrecv:
      return "sendrecv";
    case RTCRtpTransceiverDirection::Sendonly:
      return "sendonly";
    case RTCRtpTransceiverDirection::Recvonly:
      return "recvonly";
    case RTCRtpTransceiverDirection::Inactive:
      return "inactive";
    case RTCRtpTransceiverDirection::Unspecified:
      break;
  }
  return "unspecified";
}

// The match is exact and case-sensitive: "SendRecv" or a word with a trailing space gives
// Unspecified. Each text display_text gives for a direction comes back as that same direction,
// "unspecified" included.
RTCRtpTransceiverDirection direction_from_text(std::string_view word) {
  if (word == "sendrecv") return RTCRtpTransceiverDirection::Sendrecv;
  if (word == "sendonly") return RTCRtpTransceiverDirection::Sendonly;
  if (word == "recvonly") return RTCRtpTransceiverDirection::Recvonly;
  if (word == "inactive") return RTCRtpTransceiverDirection::Inactive;
  return RTCRtpTransceiverDirection::Unspecified;
}

// False for Inactive and for Unspecified, so an unset direction counts as not sending.
bool has_send(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::Sendrecv || d == RTCRtpTransceiverDirection::Sendonly;
}

bool has_recv(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::Sendrecv || d == RTCRtpTransceiverDirection::Recvonly;
}

// Never gives Unspecified: with both flags false the result is Inactive.
RTCRtpTransceiverDirection make_direction(bool send, bool recv) {
  if (send && recv) return RTCRtpTransceiverDirection::Sendrecv;
  if (send) return RTCRtpTransceiverDirection::Sendonly;
  if (recv) return RTCRtpTransceiverDirection::Recvonly;
  return RTCRtpTransceiverDirection::Inactive;
}

// Passes the flags in swapped order. Sendonly has send true and recv false, so the call is
// make_direction(false, true), which is Recvonly; Sendrecv and Inactive come back unchanged.
RTCRtpTransceiverDirection reverse(RTCRtpTransceiverDirection d) {
  // Without this line Unspecified, having neither flag, would turn into Inactive.
  if (d == RTCRtpTransceiverDirection::Unspecified) return d;
  return make_direction(has_recv(d), has_send(d));
}

// Compares send with send and receive with receive, so both directions must be seen from the same
// side; a peer's direction goes through reverse first. Ours Sendrecv against a peer's Sendonly:
// reversed it is Recvonly, and the result is Recvonly. Sendonly with Recvonly share nothing and
// give Inactive, as does Unspecified on either side.
RTCRtpTransceiverDirection intersect(RTCRtpTransceiverDirection a, RTCRtpTransceiverDirection b) {
  return make_direction(has_send(a) && has_send(b), has_recv(a) && has_recv(b));
}

}  // namespace zelko::stack

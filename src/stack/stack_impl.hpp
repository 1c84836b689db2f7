#pragma once
// The stack's state, shared by its source files (not part of the interface).
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stack/data_channels.hpp"
#include "stack/log_target.hpp"
#include "stack/media_streams.hpp"
#include "stack/negotiation.hpp"
#include "stack/random_text.hpp"
#include "stack/secure_transport.hpp"
#include "stack/stack.hpp"

namespace zelko::stack {

// The connection: its clock, configuration and states, the event queue, and
// the four parts that keep their own state. A part that needs another gets it
// handed in by the call.
struct Stack::Impl {
  Instant clock;
  RTCConfiguration configuration;
  StackSettings settings;
  std::shared_ptr<const wire::crypto::Provider> crypto;

  std::unique_ptr<SecureTransport> transport;
  std::unique_ptr<MediaStreams> media;
  std::unique_ptr<Negotiation> negotiation;
  DataChannels data;

  RTCIceConnectionState ice_state = RTCIceConnectionState::New;
  RTCPeerConnectionState pc_state = RTCPeerConnectionState::New;
  bool closed = false;
  std::deque<StackEvent> events;

  // stack.cpp
  void advance_clock(Instant now) {
    if (now > clock) clock = now;
  }
  void emit(StackEventKind kind, StackEvent::Payload payload);
  void update_states();  // the peer-connection state from ICE and DTLS
  void request_negotiation();
  Result<void> check_open() const;
  Result<std::size_t> add_transceiver(MediaKind kind, RTCRtpTransceiverDirection direction,
                                      std::optional<TrackDescription> track,
                                      std::vector<std::string> streams);
  // What negotiation settles, for one call.
  NegotiationContext parts() { return {*media, *transport, data, events, settings, *crypto}; }

  // pump.cpp
  void pump_agent(Instant now);
  void maybe_start_dtls();
  // A DTLS step settled, then what follows from it: streams, SCTP, states.
  Result<void> pump_dtls(Result<void> step);
  void send_to_peer(std::vector<std::uint8_t> payload) { transport->send(clock, std::move(payload)); }
  void handle_srtp(Instant now, std::span<const std::uint8_t> payload, const wire::TransportContext& ctx);

  // data_channels.cpp
  // The data channels' steps, then what they left on DTLS sent.
  void maybe_start_sctp();
  void pump_sctp();
};

}  // namespace zelko::stack

#pragma once
// The stack's state, shared by its source files (not part of the interface).
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stack/data_channels.hpp"
#include "stack/dtls.hpp"
#include "stack/media_streams.hpp"
#include "stack/random_text.hpp"
#include "stack/remote_description.hpp"
#include "stack/secure_transport.hpp"
#include "stack/stack.hpp"

namespace zelko::stack {

inline constexpr std::string_view kTarget = "zelko_client::stack";

// A description we made and the transceiver each of its m-sections stands for
// (none: a remote section we answered rejected).
struct CreatedDescription {
  RTCSdpType type = RTCSdpType::Unspecified;
  std::string sdp;
  std::vector<std::optional<std::size_t>> sections;
  IceCredentials ice;
  // The position of the data-channel section, if the description has one.
  std::optional<std::size_t> application;
};

struct Stack::Impl {
  Instant clock;
  RTCConfiguration configuration;
  StackSettings settings;
  std::shared_ptr<const wire::crypto::Provider> crypto;

  std::unique_ptr<SecureTransport> transport;
  std::unique_ptr<MediaStreams> media;

  // Which sections of the current negotiation map to which transceiver.
  std::vector<std::optional<std::size_t>> sections;
  std::vector<std::string> rejected_mids;  // remote sections answered with port 0, by position
  std::vector<std::string> section_media;  // the m= media word of each section

  std::optional<CreatedDescription> last_offer;
  std::optional<CreatedDescription> last_answer;
  std::optional<RTCSessionDescription> current_local, pending_local, current_remote, pending_remote;
  std::optional<RemoteSession> remote;  // of the latest remote description applied

  RTCSignalingState signaling = RTCSignalingState::Stable;
  RTCIceConnectionState ice_state = RTCIceConnectionState::New;
  RTCIceGatheringState gathering = RTCIceGatheringState::New;
  RTCPeerConnectionState pc_state = RTCPeerConnectionState::New;

  IceCredentials local_ice;                          // what our descriptions carry now
  std::optional<IceCredentials> started_remote_ice;  // the remote credentials the checks run with
  bool ice_restart_requested = false;
  bool end_of_candidates = false;

  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::string cname;
  bool negotiation_needed = false;  // waiting for stable
  bool closed = false;

  std::deque<StackEvent> events;

  DataChannels data;
  // The application section has no transceiver: its place in the negotiation
  // is kept apart from `sections` (where it is none).
  std::optional<std::size_t> application_section;
  std::string application_mid;

  // stack.cpp
  void advance_clock(Instant now) {
    if (now > clock) clock = now;
  }
  void emit(StackEventKind kind, StackEvent::Payload payload);
  void update_states();  // the peer-connection state from ICE and DTLS
  void request_negotiation();
  Result<std::string> random_text(std::size_t n) const { return stack::random_text(*crypto, n); }
  Result<void> check_open() const;
  Result<std::size_t> add_transceiver(MediaKind kind, RTCRtpTransceiverDirection direction,
                                      std::optional<TrackDescription> track, std::vector<std::string> streams,
                                      bool from_remote = false);

  // jsep.cpp
  Result<CreatedDescription> build_offer(bool ice_restart);
  Result<CreatedDescription> build_answer();
  std::string with_candidates(const std::string& sdp) const;
  Result<void> apply_local(Instant now, const RTCSessionDescription& d, const CreatedDescription& created);
  Result<void> apply_remote(Instant now, const RTCSessionDescription& d, RemoteSession remote_session);
  Result<void> restart_agent(Instant now, IceCredentials credentials);
  Result<void> start_ice(Instant now, bool controlling);
  void set_signaling(RTCSignalingState s);
  void set_gathering(RTCIceGatheringState s);

  // pump.cpp
  void pump_agent(Instant now);
  RTCIceCandidate local_candidate_event(const ice::Candidate& c) const;
  void maybe_start_dtls();
  // A DTLS step settled, then what follows from it: streams, SCTP, states.
  Result<void> pump_dtls(Result<void> step);
  void send_to_peer(std::vector<std::uint8_t> payload) { transport->send(clock, std::move(payload)); }
  void handle_srtp(Instant now, std::vector<std::uint8_t> payload, const wire::TransportContext& ctx);

  // data_channels.cpp
  bool is_application(std::size_t section) const { return application_section == section; }
  // The data channels' steps, then what they left on DTLS sent.
  void maybe_start_sctp();
  void pump_sctp();
};

// Codecs both sides have, ours in our order with the remote payload types.
std::vector<RTCRtpCodecParameters> match_codecs(const std::vector<RTCRtpCodecParameters>& ours,
                                                const std::vector<RTCRtpCodecParameters>& theirs);

}  // namespace zelko::stack

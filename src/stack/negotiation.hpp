#pragma once
// The stack's negotiation (JSEP): the descriptions made, set and pending, the
// signalling and gathering states, our ICE credentials and which transceiver
// or data channel each m-section stands for. It settles what the descriptions
// say in the other parts, handed in per call.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stack/data_channels.hpp"
#include "stack/event.hpp"
#include "stack/media_streams.hpp"
#include "stack/remote_description.hpp"
#include "stack/secure_transport.hpp"
#include "stack/session_description.hpp"
#include "stack/states.hpp"

namespace zelko::stack {

// The parts negotiation settles, and where its news goes.
struct NegotiationContext {
  MediaStreams& media;
  SecureTransport& transport;
  DataChannels& data;
  std::deque<StackEvent>& events;
  const StackSettings& settings;
  const wire::crypto::Provider& crypto;

  void emit(StackEventKind kind, StackEvent::Payload payload) {
    events.push_back(StackEvent{kind, std::move(payload)});
  }
};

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

class Negotiation {
 public:
  Negotiation(IceCredentials local_ice, std::uint64_t session_id, std::string cname);

  Result<RTCSessionDescription> create_offer(NegotiationContext& parts, bool ice_restart);
  Result<RTCSessionDescription> create_answer(NegotiationContext& parts);
  // True once the description was applied (not for a rollback): the agent then has news.
  Result<bool> set_local(NegotiationContext& parts, Instant now, RTCSessionDescription description);
  Result<bool> set_remote(NegotiationContext& parts, Instant now, RTCSessionDescription description);

  // Local copies carry the candidates gathered so far (and end-of-candidates once given).
  std::optional<RTCSessionDescription> current_local(const ice::IceAgent& agent) const;
  std::optional<RTCSessionDescription> pending_local(const ice::IceAgent& agent) const;
  bool has_pending_local() const { return pending_local_.has_value(); }
  const std::optional<RTCSessionDescription>& current_remote() const { return current_remote_; }
  const std::optional<RTCSessionDescription>& pending_remote() const { return pending_remote_; }
  // None before a remote description is applied.
  std::optional<bool> remote_trickles() const;
  // The latest remote description as read; none before one is applied.
  const RemoteSession* remote() const { return remote_ ? &*remote_ : nullptr; }

  void request_ice_restart() { ice_restart_requested_ = true; }
  // A change asks for negotiation: told now when stable, else once stable again.
  void request(NegotiationContext& parts);
  RTCSignalingState signaling() const { return signaling_; }
  RTCIceGatheringState gathering() const { return gathering_; }
  // What our descriptions carry now.
  const IceCredentials& local_ice() const { return local_ice_; }
  // The application gave the end of our candidates.
  void candidates_complete(NegotiationContext& parts);
  // A local candidate as told to the application: on the BUNDLE transport.
  RTCIceCandidate candidate_event(const ice::Candidate& candidate, const MediaStreams& media) const;
  bool has_application_section() const { return application_section_.has_value(); }
  void close() { signaling_ = RTCSignalingState::Closed; }

 private:
  Result<CreatedDescription> build_offer(NegotiationContext& parts, bool ice_restart);
  Result<CreatedDescription> build_answer(NegotiationContext& parts);
  std::string with_candidates(const std::string& sdp, const ice::IceAgent& agent) const;
  Result<void> apply_local(NegotiationContext& parts, Instant now, const RTCSessionDescription& d,
                           const CreatedDescription& created);
  Result<void> apply_remote(NegotiationContext& parts, Instant now, const RTCSessionDescription& d,
                            RemoteSession remote_session);
  Result<void> restart_agent(NegotiationContext& parts, Instant now, IceCredentials credentials);
  Result<void> start_ice(NegotiationContext& parts, Instant now, bool controlling);
  void set_signaling(NegotiationContext& parts, RTCSignalingState s);
  void set_gathering(NegotiationContext& parts, RTCIceGatheringState s);
  bool is_application(std::size_t section) const { return application_section_ == section; }

  // Which sections of the current negotiation map to which transceiver.
  std::vector<std::optional<std::size_t>> sections_;
  std::vector<std::string> rejected_mids_;  // remote sections answered with port 0, by position
  std::vector<std::string> section_media_;  // the m= media word of each section
  // The application section has no transceiver: its place in the negotiation
  // is kept apart from `sections_` (where it is none).
  std::optional<std::size_t> application_section_;
  std::string application_mid_;

  std::optional<CreatedDescription> last_offer_;
  std::optional<CreatedDescription> last_answer_;
  std::optional<RTCSessionDescription> current_local_, pending_local_, current_remote_, pending_remote_;
  std::optional<RemoteSession> remote_;  // of the latest remote description applied

  RTCSignalingState signaling_ = RTCSignalingState::Stable;
  RTCIceGatheringState gathering_ = RTCIceGatheringState::New;
  IceCredentials local_ice_;                          // what our descriptions carry now
  std::optional<IceCredentials> started_remote_ice_;  // the remote credentials the checks run with
  bool ice_restart_requested_ = false;
  bool end_of_candidates_ = false;
  bool negotiation_needed_ = false;  // waiting for stable

  std::uint64_t session_id_ = 0;
  std::uint64_t session_version_ = 0;
  std::string cname_;
};

}  // namespace zelko::stack

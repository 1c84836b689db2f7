/*
 * Answers the connection's session calls from the shared StackScript, with no negotiation behind
 * them. The description setters store what they are given, the getters return copies of the
 * script's slots, and offers and answers carry a bare version line as their SDP. A new
 * configuration is visible at once through the other ports that read the same script.
 */
#pragma once
// The connection's own port over a script: descriptions and the configuration
// are kept as given, offers and answers are empty, and what was asked is noted.
#include <memory>

#include "stack_script.hpp"
#include "webrtc/peer_connection/stack_ports.hpp"

namespace zelko::webrtc::testing {

class ScriptedSession final : public peer_connection::SessionPort {
 public:
  explicit ScriptedSession(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  const stack::RTCConfiguration& get_configuration() const override { return s_->configuration; }
  Result<void> set_configuration(stack::RTCConfiguration configuration) override {
    s_->configuration = std::move(configuration);
    return {};
  }
  Result<stack::RTCSessionDescription> create_offer(std::optional<stack::RTCOfferOptions> options) override {
    // The flag is only ever raised here: a later offer without a restart does not clear it.
    // restart_ice() raises the same flag, so a test cannot tell the two apart by it.
    if (options && options->ice_restart) s_->restart_requested = true;
    return stack::RTCSessionDescription::offer("v=0\r\n");
  }
  Result<stack::RTCSessionDescription> create_answer(std::optional<stack::RTCAnswerOptions>) override {
    return stack::RTCSessionDescription::answer("v=0\r\n");
  }
  Result<void> set_local_description(wire::Instant, stack::RTCSessionDescription d) override {
    // An offer goes straight to the current slot too, and pending_local is left alone. A test that
    // needs a pending description puts it in the script itself.
    s_->current_local = std::move(d);
    return {};
  }
  Result<void> set_remote_description(wire::Instant, stack::RTCSessionDescription d) override {
    s_->current_remote = std::move(d);
    return {};
  }
  std::optional<stack::RTCSessionDescription> current_local_description() const override {
    return s_->current_local;
  }
  std::optional<stack::RTCSessionDescription> pending_local_description() const override {
    return s_->pending_local;
  }
  std::optional<stack::RTCSessionDescription> current_remote_description() const override {
    return s_->current_remote;
  }
  std::optional<stack::RTCSessionDescription> pending_remote_description() const override {
    return s_->pending_remote;
  }
  stack::CanTrickle can_trickle_ice_candidates() const override { return stack::CanTrickle::True; }
  void restart_ice() override { s_->restart_requested = true; }
  Result<void> add_remote_candidate(const stack::RTCIceCandidateInit& c) override {
    // A refused candidate is not added to remote_candidates.
    if (s_->refuse_remote_candidate) return std::unexpected(*s_->refuse_remote_candidate);
    s_->remote_candidates.push_back(c);
    return {};
  }
  stack::StatsReport get_stats(wire::Instant, std::optional<stack::StatsSelector>) const override {
    return {};
  }
  Result<void> close() override {
    // A count rather than a flag, so a test can tell one close from several. Nothing else changes:
    // the other ports go on answering.
    ++s_->closes;
    return {};
  }

 private:
  std::shared_ptr<StackScript> s_;
};

}  // namespace zelko::webrtc::testing

// The datagram pump: first-byte demultiplexing, the ICE agent and its
// candidates, DTLS, timers and the output queues.
#include <algorithm>

#include "base/log.hpp"
#include "stack/stack_impl.hpp"

namespace zelko::stack {

namespace {

// An Unspecified agent state breaks out of the switch and is reported as New, so the caller gets a
// real connection state for it.
RTCIceConnectionState ice_state_of_agent(ice::ConnectionState s) {
  switch (s) {
    case ice::ConnectionState::New:
      return RTCIceConnectionState::New;
    case ice::ConnectionState::Checking:
      return RTCIceConnectionState::Checking;
    case ice::ConnectionState::Connected:
      return RTCIceConnectionState::Connected;
    case ice::ConnectionState::Completed:
      return RTCIceConnectionState::Completed;
    case ice::ConnectionState::Failed:
      return RTCIceConnectionState::Failed;
    case ice::ConnectionState::Disconnected:
      return RTCIceConnectionState::Disconnected;
    case ice::ConnectionState::Closed:
      return RTCIceConnectionState::Closed;
    case ice::ConnectionState::Unspecified:
      break;
  }
  return RTCIceConnectionState::New;
}

// The two prefixes go in this order, so "a=candidate:1 1 udp" loses "a=" and then "candidate:" and
// leaves "1 1 udp". Text with neither passes unchanged. The result is a view into the caller's
// text.
std::string_view strip_candidate_prefix(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  return text;
}
}  // namespace

// Called after the agent has been given a candidate, a datagram or a timeout. Events are drained
// before the DTLS and SCTP starts, since those depend on the ICE state the events set.
void Stack::Impl::pump_agent(Instant) {
  transport->take_agent_output();
  while (auto e = transport->agent().poll_event()) {
    // After closing, events are still polled and dropped, so the loop empties the agent's queue
    // without emitting anything.
    if (e->kind != ice::AgentEvent::Kind::ConnectionStateChanged || closed) continue;
    auto s = ice_state_of_agent(e->state);
    // Two agent states can map to the same value (Unspecified and New), so the comparison uses the
    // mapped one and a repeat emits nothing.
    if (s == ice_state) continue;
    ice_state = s;
    emit(StackEventKind::IceConnectionStateChange, s);
    update_states();
  }
  maybe_start_dtls();
  maybe_start_sctp();  // a renegotiation may bring data channels to a connected DTLS
  update_states();
}

void Stack::Impl::maybe_start_dtls() {
  if (closed || !transport->can_start_dtls()) return;
  if (ice_state != RTCIceConnectionState::Connected && ice_state != RTCIceConnectionState::Completed) return;
  (void)pump_dtls(transport->start_dtls());
}

// The argument is a DTLS step that has already run when this body starts. Reading keyed() on both
// sides of settle_dtls catches the moment keys appear, so streams are attached on that transition
// and not on later steps. A failed step still goes through the SCTP and state updates before it is
// returned.
Result<void> Stack::Impl::pump_dtls(Result<void> step) {
  const bool keyed = transport->keyed();
  step = transport->settle_dtls(clock, std::move(step));
  if (!keyed && transport->keyed()) media->attach_streams();
  maybe_start_sctp();
  pump_sctp();
  update_states();
  return step;
}

// --- the interface -----------------------------------------------------------

Result<void> Stack::add_local_candidate(const RTCIceCandidateInit& init) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  // An empty candidate string marks the end of local candidates; the negotiation records it and no
  // candidate reaches the agent.
  if (init.candidate.empty()) {
    auto parts = s.parts();
    s.negotiation->candidates_complete(parts);
    return {};
  }
  auto c = ice::Candidate::unmarshal(strip_candidate_prefix(init.candidate));
  if (!c) return std::unexpected(c.error());
  // A candidate the agent already holds counts as success, with no second event.
  for (const auto& held : s.transport->agent().local_candidates()) {
    if (held.equal(*c)) return {};
  }
  if (!s.transport->agent().add_local_candidate(*c)) return {};
  // The event is built from the last entry of the agent's list, which is taken to be the candidate
  // just added. It is emitted before pump_agent, so it precedes any state change the candidate
  // causes.
  s.emit(StackEventKind::IceCandidate,
         s.negotiation->candidate_event(s.transport->agent().local_candidates().back(), *s.media));
  s.pump_agent(s.clock);
  return {};
}

Result<void> Stack::add_remote_candidate(const RTCIceCandidateInit& init) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  const auto* remote = s.negotiation->remote();
  if (!remote) return fail("remote description is not set");
  if (init.candidate.empty()) return {};  // end of the peer's candidates
  // A candidate without a username fragment is let through; one is dropped only when both sides
  // name a fragment and they differ.
  if (init.username_fragment && !init.username_fragment->empty() && remote->ice &&
      *init.username_fragment != remote->ice->ufrag) {
    ZLOG_DEBUG(kTarget, "remote candidate of another ICE generation ignored",
               log::field("ufrag", *init.username_fragment));
    return {};
  }
  auto c = ice::Candidate::unmarshal(strip_candidate_prefix(init.candidate));
  // Unlike a local candidate, which returns its parse error, an unreadable remote one is logged
  // and reported as success.
  if (!c) {
    ZLOG_DEBUG(kTarget, "remote candidate not understood; ignored", log::field("error", c.error().display()));
    return {};
  }
  s.transport->agent().add_remote_candidate(std::move(*c));
  s.pump_agent(s.clock);
  return {};
}
Result<void> Stack::handle_read(const StackDatagramView& datagram) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return r;
  s.advance_clock(datagram.now);
  const auto payload = datagram.payload;
  if (payload.empty()) return {};
  // The first byte picks the protocol: 1 goes to the ICE agent, 22 to DTLS and 128 to SRTP.
  const auto first = payload[0];
  if (first < 4) {  // STUN
    auto owned = datagram.owned();
    // The copy carries the stack's clock, so the agent and the pump that follows work with the
    // same instant.
    owned.now = s.clock;
    auto r = s.transport->agent().handle_read(owned);
    s.pump_agent(s.clock);
    return r;
  }
  // Beyond STUN, only what comes from an address ICE knows as the peer's.
  if (!s.transport->from_remote_candidate(datagram.transport)) return {};
  if (first >= 20 && first <= 63) {  // DTLS
    return s.pump_dtls(s.transport->dtls().handle_datagram(payload));
  }
  if (first >= 128 && first <= 191) {  // RTP and RTCP
    s.handle_srtp(s.clock, payload, datagram.transport);
    return {};
  }
  return {};  // ZRTP, TURN channels and the rest: not ours
}

std::optional<StackDatagram> Stack::poll_write() { return impl_->transport->poll_write(); }

std::optional<StackEvent> Stack::poll_event() {
  auto& q = impl_->events;
  if (q.empty()) return std::nullopt;
  auto e = std::move(q.front());
  q.pop_front();
  return e;
}

bool Stack::has_events() const { return !impl_->events.empty(); }

std::optional<Instant> Stack::poll_timeout() const {
  const auto& s = *impl_;
  if (s.closed) return std::nullopt;
  std::optional<Instant> t = s.transport->poll_timeout(s.clock);
  // An absent deadline never replaces a present one, so the result is empty only if transport,
  // media and data all have none.
  auto earliest = [&](std::optional<Instant> o) {
    if (o && (!t || *o < *t)) t = o;
  };
  earliest(s.media->poll_timeout());
  earliest(s.data.poll_timeout());
  return t;
}

Result<void> Stack::handle_timeout(Instant now) {
  auto& s = *impl_;
  if (s.closed) return {};
  s.advance_clock(now);
  if (auto r = s.transport->agent().handle_timeout(s.clock); !r) return r;
  s.pump_agent(s.clock);
  (void)s.pump_dtls(s.transport->dtls().handle_timeout());
  s.media->handle_timeout(s.clock, *s.transport);
  s.data.handle_timeout(s.clock);
  // pump_dtls has pumped SCTP already, but before the data timers ran; this second call picks up
  // what they produced.
  s.pump_sctp();
  return {};
}

}  // namespace zelko::stack

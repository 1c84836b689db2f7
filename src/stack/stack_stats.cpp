// get_stats: candidates, pairs, the transport, certificates and RTP streams.
#include <fmt/format.h>

#include "stack/stack_impl.hpp"

namespace zelko::stack {

namespace {

// The same copy serves both sides; only the remote flag tells them apart. Without a related
// address, related_address stays empty and related_port 0.
IceCandidateStats candidate_stats(Instant now, const ice::Candidate& c, bool remote) {
  IceCandidateStats s;
  s.timestamp = now;
  s.id = c.id();
  s.remote = remote;
  // A name ending in ".local" is an mDNS name standing in for the host's address, so address stays
  // absent; the other fields are still filled.
  if (!c.address().ends_with(".local")) s.address = c.address();
  s.port = c.port();
  s.protocol = std::string(ice::short_text(c.network_type()));
  s.candidate_type = c.candidate_type();
  s.priority = c.priority();
  s.url = c.url().value_or("");
  if (c.related_address()) {
    s.related_address = c.related_address()->address;
    s.related_port = c.related_address()->port;
  }
  s.foundation = c.foundation();
  return s;
}

}  // namespace

StatsReport Stack::get_stats(Instant now, std::optional<StatsSelector> selector) const {
  const auto& s = *impl_;
  // The method is const, so the clock is not advanced; only the local copy is raised. With the
  // clock at 10 s and now at 8 s, entries are stamped 10 s.
  if (now < s.clock) now = s.clock;
  StatsReport report;
  if (!selector) {
    for (const auto& c : s.transport->agent().local_candidates())
      report.add("RTCLocalIceCandidate_" + c.id(), candidate_stats(now, c, false));
    for (const auto& c : s.transport->agent().remote_candidates())
      report.add("RTCRemoteIceCandidate_" + c.id(), candidate_stats(now, c, true));
    std::string selected_id;
    auto selected = s.transport->agent().selected_candidates();
    for (const auto& p : s.transport->agent().pair_stats(now)) {
      IceCandidatePairStats e;
      e.timestamp = now;
      e.transport_id = std::string(kIceTransportId);
      e.local_candidate_id = p.local_candidate_id;
      e.remote_candidate_id = p.remote_candidate_id;
      e.state = p.state;
      e.nominated = p.nominated;
      e.requests_sent = p.requests_sent;
      e.requests_received = p.requests_received;
      e.responses_sent = p.responses_sent;
      e.responses_received = p.responses_received;
      e.keepalives_sent = p.keepalives_sent;
      e.total_round_trip_time = p.total_round_trip_time;
      e.current_round_trip_time = p.current_round_trip_time;
      auto id = fmt::format("RTCIceCandidatePair_{}_{}", p.local_candidate_id, p.remote_candidate_id);
      // Both ids must match, since one local candidate can be paired with several remote ones. The
      // id is copied here before the add below moves it away; with no match selected_id stays
      // empty.
      if (selected && selected->first.id() == p.local_candidate_id &&
          selected->second.id() == p.remote_candidate_id)
        selected_id = id;
      report.add(std::move(id), std::move(e));
    }
    TransportStats t;
    t.timestamp = now;
    t.id = std::string(kDtlsTransportId);
    // The closed flag overrides whatever state the DTLS object still holds.
    t.dtls_state = s.closed ? RTCDtlsTransportState::Closed : s.transport->dtls().state();
    t.ice_state = s.ice_state;
    t.ice_role = s.transport->agent().is_controlling() ? RTCIceRole::Controlling : RTCIceRole::Controlled;
    t.selected_candidate_pair_id = selected_id;
    s.transport->fill_stats(t);
    t.unknown_ssrc_drops = s.media->unknown_ssrc_drops();
    // Copied out first: argument evaluation order is unspecified, so t could be moved from before
    // t.id was read.
    auto transport_id = t.id;
    report.add(std::move(transport_id), std::move(t));

    s.transport->add_certificate_stats(now, report);
    PeerConnectionStats pc;
    pc.timestamp = now;
    pc.data_channels_opened = s.data.opened();
    pc.data_channels_closed = s.data.closed();
    report.add("RTCPeerConnection", pc);
  }
  // Runs with or without a selector; a selector skips all the entries above.
  s.media->add_stream_stats(now, selector, report);
  return report;
}

}  // namespace zelko::stack

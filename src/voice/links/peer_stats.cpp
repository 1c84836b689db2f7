/*
 * Turns the connection's statistics report and a friend's receive counters into the plain records
 * the engine passes on. Candidates and pairs are first copied into the form a route summary is
 * made from; that summary then comes back in and is joined with the counters into one PeerStats.
 * Nothing here keeps state or takes a lock.
 */
#include "voice/links/peer_stats.hpp"

namespace zelko::voice::engine {
namespace {

using RC = diagnose::ReportCandidate;

// Relaxed order is enough because each counter is read by itself. Figures taken in one pass can
// therefore be a few packets apart.
std::uint64_t load(const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); }

}  // namespace

diagnose::StatsReport diagnose_report(const stack::StatsReport& report) {
  diagnose::StatsReport out;
  for (auto& id : report.ids) {
    const auto* entry = report.find(id);
    if (!entry) continue;
    // An entry of another kind stays in the output with an empty value, whereas an id without an
    // entry is skipped.
    diagnose::ReportEntry e{id, std::monostate{}};
    if (auto* c = std::get_if<stack::IceCandidateStats>(entry)) {
      // The flag is turned round: the stack marks remote candidates, the copy marks local ones.
      e.value = RC{!c->remote, c->address, c->port, c->candidate_type, c->related_address, c->related_port};
    } else if (auto* p = std::get_if<stack::IceCandidatePairStats>(entry)) {
      diagnose::ReportPair pair;
      pair.local_id = p->local_candidate_id;
      pair.remote_id = p->remote_candidate_id;
      pair.state = p->state == ice::CandidatePairState::Succeeded ? diagnose::ReportPair::State::Succeeded
                   : p->state == ice::CandidatePairState::Failed  ? diagnose::ReportPair::State::Failed
                                                                  : diagnose::ReportPair::State::Other;
      pair.nominated = p->nominated;
      pair.rtt_s = p->current_round_trip_time;
      pair.requests_sent = p->requests_sent;
      e.value = pair;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::uint64_t packets_from_friend(const stack::StatsReport& report) {
  std::uint64_t packets = 0;
  for (const auto& [id, entry] : report.entries)
    if (const auto* t = std::get_if<stack::TransportStats>(&entry)) packets += t->packets_received;
  return packets;
}

PeerRoute peer_route_of(const diagnose::RouteSummary& summary) {
  PeerRoute route;
  route.text = summary.remote.value_or("");
  route.rtt_ms = summary.rtt_ms;
  route.local_kind = summary.local_kind;
  route.remote_kind = summary.remote_kind;
  return route;
}

PeerStats peer_stats_of(UserId user, RxCounters& rx, const std::optional<diagnose::RouteSummary>& route) {
  PeerStats s;
  s.user = user;
  // Without a route, the route and the reason keep their default values; the counters are filled
  // in either way.
  if (route) {
    s.route = peer_route_of(*route);
    s.why = route->why;
  }
  auto& a = rx.audio;
  // Packets the ring had no room for did arrive, so they count here: 980 delivered and 20 ring
  // drops give 1000 received.
  s.received = load(rx.delivered) + load(rx.ring_drops);
  s.delivered = load(rx.delivered);
  s.lost = load(rx.lost);
  s.reordered = load(rx.reordered);
  s.red = load(rx.red_recovered);
  s.concealed = load(a.concealed);
  s.recovered = load(a.recovered);
  s.missing_in_speech = load(a.missing_in_speech);
  s.dup = load(a.dup);
  s.late = load(a.late);
  s.realigned = load(a.realigned);
  s.depth = load(a.depth);
  s.buffer_frames = load(a.target);
  s.level = a.level.load(std::memory_order_relaxed);
  s.leveling_db = a.leveling_db.load(std::memory_order_relaxed);
  return s;
}

}  // namespace zelko::voice::engine

#pragma once
// A friend's statistics as the engine reports them once a second: the selected route out
// of the connection's statistics report and the receive figures the reader and the
// pipeline keep.
#include <optional>

#include "stack/stats.hpp"
#include "voice/links/diagnose.hpp"
#include "voice/media/track_reader.hpp"
#include "voice/records/stats.hpp"

namespace zelko::voice::engine {

// The connection's report as the route summary reads it: candidates and pairs, in id order.
diagnose::StatsReport diagnose_report(const stack::StatsReport& report);

// Every packet the connection brought from the friend (voice and reports) so far.
std::uint64_t packets_from_friend(const stack::StatsReport& report);

PeerRoute peer_route_of(const diagnose::RouteSummary& summary);

// One PeerStats from the friend's shared counters and the route, if one is known.
PeerStats peer_stats_of(UserId user, RxCounters& rx, const std::optional<diagnose::RouteSummary>& route);

}  // namespace zelko::voice::engine

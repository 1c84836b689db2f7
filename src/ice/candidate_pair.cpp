/*
 * Ranks a pair by the priorities of its two candidates and keeps its round-trip totals and log
 * text.
 */
#include "ice/candidate_pair.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelko::ice {

std::string_view display_text(CandidatePairState s) {
  switch (s) {
    case CandidatePairState::Waiting:
      return "waiting";
    case CandidatePairState::InProgress:
      return "in-progress";
    case CandidatePairState::Failed:
      return "failed";
    case CandidatePairState::Succeeded:
      return "succeeded";
    default:
      return "unspecified";
  }
}

// Both ends get the same order because the controlling side's priority is always g. With g = 3 and
// d = 2 the result is (2^32 - 1) * 2 + 6 + 1 = 8589934597. The largest inputs still fit in 64
// bits.
std::uint64_t CandidatePair::priority() const {
  std::uint64_t g = is_controlling ? local_priority : remote_priority;
  std::uint64_t d = is_controlling ? remote_priority : local_priority;
  return ((1ull << 32) - 1) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Counting and summing together keeps total divided by responses_received equal to the mean.
void CandidatePair::record_round_trip(wire::Duration rtt) {
  ++responses_received;
  current_round_trip_time = rtt;
  total_round_trip_time += rtt;
}

std::string CandidatePair::to_string() const {
  return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", priority(), local_priority,
                     local, remote, remote_priority);
}

}  // namespace zelko::ice

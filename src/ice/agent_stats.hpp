/*
 * A plain value record without methods: it names its candidates by id text instead of list index,
 * and its counters start at zero, so a fresh record reads as a pair with no traffic.
 */
#pragma once
// Per-pair statistics as the protocol stack reads them.
#include <cstdint>
#include <string>

#include "ice/candidate_pair.hpp"

namespace zelko::ice {

struct CandidatePairStats {
  wire::Instant timestamp;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  CandidatePairState state = CandidatePairState::Unspecified;
  bool nominated = false;
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t keepalives_sent = 0;
  double total_round_trip_time = 0;  // seconds
  double current_round_trip_time = 0;
};

}  // namespace zelko::ice

#pragma once
// One entry of the agent's check list. Candidates are referred to by index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/instant.hpp"

namespace zelko::ice {

enum class CandidatePairState : std::uint8_t {
  Unspecified = 0,
  Waiting = 1,
  InProgress = 2,
  Failed = 3,
  Succeeded = 4
};
std::string_view display_text(CandidatePairState s);

struct CandidatePair {
  std::size_t local = 0;
  std::size_t remote = 0;
  std::uint32_t local_priority = 0;
  std::uint32_t remote_priority = 0;
  bool is_controlling = false;
  bool nominated = false;
  CandidatePairState state = CandidatePairState::Waiting;
  std::uint16_t binding_request_count = 0;
  wire::Duration total_round_trip_time{0};
  wire::Duration current_round_trip_time{0};
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t keepalives_sent = 0;
  // When a check on this pair was last answered: a success long ago says nothing of now.
  std::optional<wire::Instant> last_answered;

  // RFC 8445 pair priority with 2^32 - 1 as the multiplier.
  std::uint64_t priority() const;
  void record_round_trip(wire::Duration rtt);
  // "prio {} (local, prio {}) {} <-> {} (remote, prio {})"
  std::string to_string() const;
};

}  // namespace zelko::ice

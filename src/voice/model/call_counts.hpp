#pragma once
// A friend's receive counters over a whole call, across its connections.
#include <cstdint>

#include "voice/records/stats.hpp"

namespace zelko::voice::model {

struct ReceiveCounts {
  std::uint64_t received = 0;
  std::uint64_t concealed = 0;
  std::uint64_t recovered = 0;
  std::uint64_t missing_in_speech = 0;
  std::uint64_t late = 0;
  std::uint64_t lost = 0;
  std::uint64_t red = 0;
};

// A rebuilt link counts from 0 again: statistics whose received count is below
// the last one come from a new connection, and the last connection's counts
// are carried over.
class CallCounts {
 public:
  void update(const engine::PeerStats& s);
  const engine::PeerStats& last() const { return last_; }
  // The earlier connections' counts plus the current one's.
  ReceiveCounts totals() const;

 private:
  engine::PeerStats last_;
  ReceiveCounts carried_;
};

}  // namespace zelko::voice::model

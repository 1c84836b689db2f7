#pragma once
// The per-friend candidate budget; what it drops is told through a DropTally.
#include "base/drop_tally.hpp"
#include "voice/model/token_bucket.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice {

// How many of one friend's candidates go on to the engine: a burst as large as a
// gathering with many interfaces makes, then a steady trickle.
class CandidateBudget {
 public:
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 20;

  // False when the candidate is over the budget at `now` (and to be dropped).
  bool take(Instant now) { return tokens_.take(now); }
  DropTally& dropped() { return dropped_; }

 private:
  TokenBucket tokens_{kBurst, kPerSecond};
  DropTally dropped_;
};

}  // namespace zelko::voice

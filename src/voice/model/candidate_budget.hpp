#pragma once
// The per-friend candidate budget; what it drops is told through a DropTally.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/drop_tally.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice {

// How many of one friend's candidates go on to the engine: a burst as large as a
// gathering with many interfaces makes, then a steady trickle.
class CandidateBudget {
 public:
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 20;

  // False when the candidate is over the budget at `now` (and to be dropped).
  bool take(Instant now) {
    if (at_) {
      const double seconds = std::chrono::duration<double>(now - *at_).count();
      if (seconds > 0) tokens_ = std::min(kBurst, tokens_ + seconds * kPerSecond);
    }
    at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  DropTally& dropped() { return dropped_; }

 private:
  double tokens_ = kBurst;
  std::optional<Instant> at_;
  DropTally dropped_;
};

}  // namespace zelko::voice

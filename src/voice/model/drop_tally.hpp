#pragma once
// Counts what a flood made us drop and lets it be said at most once a second, with
// the count, so the flood does not become one of log lines as well.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "voice/records/ids.hpp"

namespace zelko::voice {

class DropTally {
 public:
  // Counts one drop at `now`; when a line is due, the drops it reports (this one
  // and those since the last line).
  std::optional<std::uint64_t> drop(Instant now) {
    ++count_;
    if (said_ && now - *said_ < std::chrono::seconds(1)) return std::nullopt;
    said_ = now;
    return std::exchange(count_, 0);
  }

 private:
  std::uint64_t count_ = 0;
  std::optional<Instant> said_;
};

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

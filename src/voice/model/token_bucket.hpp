#pragma once
// A token bucket: a burst at once, then a steady rate.
#include <algorithm>
#include <chrono>
#include <optional>

#include "voice/records/ids.hpp"

namespace zelko::voice {

class TokenBucket {
 public:
  TokenBucket(double burst, double per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

  // False when no token is left at `now`.
  bool take(Instant now) {
    if (at_) {
      const double seconds = std::chrono::duration<double>(now - *at_).count();
      if (seconds > 0) tokens_ = std::min(burst_, tokens_ + seconds * per_second_);
    }
    at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  std::optional<Instant> at_;
};

}  // namespace zelko::voice

#pragma once
// Counts what a flood made us drop and lets it be said at most once a second, with
// the count, so the flood does not become one of log lines as well.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/thread_safety.hpp"

namespace zelko {

class DropTally {
 public:
  using Instant = std::chrono::steady_clock::time_point;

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

// One tally for callers on any thread; a caller may count in a tally of its own
// instead (a test's), still under the lock.
class SharedDropTally {
 public:
  std::optional<std::uint64_t> drop(DropTally::Instant now, DropTally* own = nullptr) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return (own != nullptr ? *own : tally_).drop(now);
  }

 private:
  Mutex mutex_;
  DropTally tally_ GUARDED_BY(mutex_);
};

}  // namespace zelko

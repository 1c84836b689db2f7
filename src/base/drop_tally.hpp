#pragma once
// Counts what a flood made us drop and lets it be said at most once a second, with
// the count, so the flood does not become one of log lines as well.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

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

}  // namespace zelko

#pragma once
// The "voice roster" line, at most one a second: a server that sends rosters
// without end must not make a line of each. A roster held back is said at the
// next tick, with how many went by without a line of their own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/names.hpp"

namespace zelko::zelko_call {

class RosterLine {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void on_roster(const std::vector<protocol::UserId>& members, const NameTable& names, Instant now);
  // Says a roster held back once its second is over.
  void on_tick(Instant now);

 private:
  bool due(Instant now) const { return !said_at_ || now - *said_at_ >= std::chrono::seconds(1); }
  void say(std::string text, Instant now);

  std::optional<std::string> held_;
  std::uint64_t skipped_ = 0;  // rosters since the last line that had none, the held one aside
  std::optional<Instant> said_at_;
};

}  // namespace zelko::zelko_call

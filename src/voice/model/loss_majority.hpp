#pragma once
// Incoming-loss majority: when most friends reach us with losses at once,
// the trouble is our own connection.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "voice/records/ids.hpp"

namespace zelko::voice::model {

struct LossSample {
  Instant at;
  std::uint64_t delivered = 0;    // cumulative
  std::uint64_t unrecovered = 0;  // cumulative: missing in speech minus recovered
};

enum class LossChange : std::uint8_t { Ended = 0, Began = 1, NoChange = 2 };

class LossMajority {
 public:
  // One friend's cumulative figures at `now`; says whether the majority began or ended.
  LossChange update(UserId user, std::uint64_t delivered, std::uint64_t unrecovered, Instant now);
  void reset();

  bool on() const { return on_; }
  std::uint64_t lossy() const { return lossy_; }
  // How many friends the last figures covered (the "of" in "lossy of").
  std::uint64_t friends_counted() const { return friends_counted_; }
  std::uint64_t worst_pct() const { return worst_pct_; }

 private:
  bool on_ = false;
  std::uint64_t lossy_ = 0;
  std::uint64_t friends_counted_ = 0;
  std::uint64_t worst_pct_ = 0;
  std::optional<Instant> since_;
  std::map<UserId, std::deque<LossSample>> friends_;
};

// Removes queues that are empty or whose newest entry is more than 5 s old.
template <class Queue>
void drain_stale_entries(std::map<UserId, Queue>& queues, Instant now) {
  for (auto it = queues.begin(); it != queues.end();) {
    const bool stale = it->second.empty() || age(it->second.back().at, now) > std::chrono::seconds(5);
    it = stale ? queues.erase(it) : std::next(it);
  }
}

// The same, also removing every friend missing from `keep`.
template <class Queue>
void drain_stale_entries(std::map<UserId, Queue>& queues, Instant now, const std::vector<UserId>& keep) {
  drain_stale_entries(queues, now);
  for (auto it = queues.begin(); it != queues.end();) {
    const bool kept = std::find(keep.begin(), keep.end(), it->first) != keep.end();
    it = kept ? std::next(it) : queues.erase(it);
  }
}

}  // namespace zelko::voice::model

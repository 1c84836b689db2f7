#pragma once
// Echo blame: a friend whose speech keeps starting shortly after somebody else's
// is sending the call back from its speakers.
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "voice/records/ids.hpp"

namespace zelko::voice::model {

// The start of one stretch of speech; no speaker means ourselves.
struct SpeechOnset {
  Instant at;
  std::optional<UserId> speaker;
};

class EchoBlameWindow {
 public:
  // Drops onsets more than 30 s older than `at`, then keeps this one.
  void record_onset(std::optional<UserId> speaker, Instant at);
  // Judges every friend at `now`: (friend, true) newly blamed, (friend, false) blame cleared.
  std::vector<std::pair<UserId, bool>> evaluate(Instant now);
  void clear();

  const std::map<UserId, Instant>& blamed() const { return blamed_; }
  const std::deque<SpeechOnset>& onsets() const { return onsets_; }

 private:
  void drop_old(Instant now);

  std::deque<SpeechOnset> onsets_;
  std::map<UserId, Instant> blamed_;
};

}  // namespace zelko::voice::model

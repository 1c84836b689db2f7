/*
 * Finds friends who return the call as echo, judging by when each one's speech starts.
 * record_onset feeds a sliding window, and evaluate matches a friend's onsets with earlier ones by
 * other speakers and returns only changes in blame. The blame itself stays in blamed_ between
 * evaluations. Onsets need recording in time order, because trimming works from the front and the
 * matching walks backwards.
 */
#include "voice/model/echo_blame.hpp"

#include <algorithm>
#include <set>

namespace zelko::voice::model {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWindow = seconds(30);
constexpr auto kMinLag = milliseconds(200);
constexpr auto kMaxLag = milliseconds(1000);
constexpr auto kBlameHold = seconds(60);
constexpr float kBlameRatio = 5.0f / 6.0f;

// Ourselves and each friend count as one speaker.
using Speaker = std::optional<UserId>;

}  // namespace

void EchoBlameWindow::drop_old(Instant now) {
  while (!onsets_.empty() && now > onsets_.front().at && now - onsets_.front().at > kWindow) {
    onsets_.pop_front();
  }
}

void EchoBlameWindow::record_onset(std::optional<UserId> speaker, Instant at) {
  drop_old(at);
  onsets_.push_back({at, speaker});
}

void EchoBlameWindow::clear() {
  onsets_.clear();
  blamed_.clear();
}

std::vector<std::pair<UserId, bool>> EchoBlameWindow::evaluate(Instant now) {
  drop_old(now);
  std::vector<std::pair<UserId, bool>> changes;

  std::set<UserId> judged;
  for (const auto& onset : onsets_) {
    if (onset.speaker) judged.insert(*onset.speaker);
  }

  for (const UserId f : judged) {
    std::size_t explained = 0;
    std::size_t unexplained = 0;
    std::set<Speaker> sources;
    for (std::size_t i = 0; i < onsets_.size(); ++i) {
      if (onsets_[i].speaker != f) continue;
      bool found = false;
      for (std::size_t j = i; j-- > 0;) {
        const auto& earlier = onsets_[j];
        if (earlier.speaker == f) continue;
        // A blamed friend's onsets may be echoes themselves, so they explain nobody else's.
        if (earlier.speaker && blamed_.contains(*earlier.speaker)) continue;
        const auto lag = onsets_[i].at - earlier.at;
        if (lag >= kMinLag && lag <= kMaxLag) {
          found = true;
          sources.insert(earlier.speaker);
          break;
        }
      }
      found ? ++explained : ++unexplained;
    }
    // A judged friend has at least one onset in the window, so the divisor is never zero.
    const float ratio = static_cast<float>(explained) / static_cast<float>(explained + unexplained);

    std::size_t others = 0;
    std::set<Speaker> distinct_others;
    for (const auto& onset : onsets_) {
      if (onset.speaker == f) continue;
      ++others;
      distinct_others.insert(onset.speaker);
    }

    // Blame starts at a high ratio and clears only below one half after the hold, so it does not
    // flicker in between. With 6 of 7 onsets explained the ratio passes; with 5 of 7 it does not.
    if (auto it = blamed_.find(f); it != blamed_.end()) {
      if (ratio < 0.5f && age(it->second, now) >= kBlameHold) {
        blamed_.erase(it);
        changes.emplace_back(f, false);
      }
    } else if (explained >= 5 && ratio >= kBlameRatio && others >= 5 &&
               sources.size() >= std::min<std::size_t>(distinct_others.size(), 2)) {
      // Takes effect within this pass: friends with higher ids can no longer be explained by this
      // one.
      blamed_[f] = now;
      changes.emplace_back(f, true);
    }
  }

  // Friends with no onset left in the window were not judged above, so without this pass their
  // blame would never end.
  for (auto it = blamed_.begin(); it != blamed_.end();) {
    const UserId f = it->first;
    const bool heard =
        std::any_of(onsets_.begin(), onsets_.end(), [&](const auto& o) { return o.speaker == f; });
    if (!heard && age(it->second, now) >= kBlameHold) {
      it = blamed_.erase(it);
      changes.emplace_back(f, false);
    } else {
      ++it;
    }
  }
  return changes;
}

}  // namespace zelko::voice::model

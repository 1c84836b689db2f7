/*
 * Detects when more than half of the friends with enough traffic lose packets at the same time.
 * Each update stores one friend's running totals, then compares the friends' losses over roughly
 * the last 30 seconds. The state begins after the majority has held for 10 seconds and ends with
 * the first update that lacks it.
 */
#include "voice/model/loss_majority.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelko::voice::model {
namespace {

constexpr auto kHistory = std::chrono::seconds(30);
constexpr auto kHold = std::chrono::seconds(10);
constexpr std::uint64_t kMinExpected = 500;

}  // namespace

void LossMajority::reset() {
  on_ = false;
  since_.reset();
  friends_.clear();
}

LossChange LossMajority::update(UserId user, std::uint64_t delivered, std::uint64_t unrecovered,
                                Instant now) {
  auto& queue = friends_[user];
  if (!queue.empty() && (delivered < queue.back().delivered || unrecovered < queue.back().unrecovered)) {
    queue.clear();  // the friend's counters started again
  }
  queue.push_back({now, delivered, unrecovered});
  // One sample at or before the cut stays as the baseline: with the cut at 100 and samples at 95,
  // 99 and 103, only 95 goes.
  const Instant cut = now - kHistory;
  while (queue.size() > 1 && queue[1].at <= cut) queue.pop_front();

  drain_stale_entries(friends_, now);

  std::vector<double> losses;
  for (const auto& [id, q] : friends_) {
    // Without a sample that old, the friend's history is too short to count.
    if (q.front().at > cut) continue;
    const auto& oldest = q.front();
    const auto& newest = q.back();
    // The totals only grow within a queue, so these differences cannot wrap. A rise of 950
    // delivered and 50 unrecovered gives 1000 expected and a loss of 0.05.
    const std::uint64_t lost = newest.unrecovered - oldest.unrecovered;
    const std::uint64_t expected = newest.delivered - oldest.delivered + lost;
    if (expected < kMinExpected) continue;
    losses.push_back(static_cast<double>(lost) / static_cast<double>(expected));
  }

  const std::uint64_t n = losses.size();
  // The lower threshold while on keeps loss hovering near 5% from ending the state.
  const double threshold = on_ ? 0.02 : 0.05;
  const auto lossy = static_cast<std::uint64_t>(
      std::count_if(losses.begin(), losses.end(), [&](double l) { return l >= threshold; }));

  LossChange change = LossChange::NoChange;
  const bool majority = n >= 2 && 2 * lossy > n;
  if (!majority) {
    if (on_) {
      change = LossChange::Ended;
    } else {
      // A break in the majority restarts the hold from zero.
      since_.reset();
    }
    on_ = false;
  } else if (!on_) {
    if (!since_) since_ = now;
    if (age(*since_, now) >= kHold) change = LossChange::Began;
  }
  if (majority && (on_ || change == LossChange::Began)) {
    since_.reset();
    const double worst = *std::max_element(losses.begin(), losses.end()) * 100.0;
    const double rounded = std::round(worst);
    worst_pct_ = rounded >= 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(std::max(rounded, 0.0));
    on_ = true;
  }
  lossy_ = lossy;
  friends_counted_ = n;
  return change;
}

}  // namespace zelko::voice::model

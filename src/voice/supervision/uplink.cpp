/*
 * Judges our upload in two separate ways, each with its own state and meant to be called about
 * once a second. The economy averages up to 30 s of loss readings per friend and turns on when
 * most friends lose our voice. The stream share reacts faster, from loss and round trip together:
 * it steps down after 3 bad calls in a row and back up after 30 good ones. Both report just the
 * changes.
 */
#include "voice/supervision/uplink.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace zelko::voice::uplink {
namespace {

using namespace std::chrono_literals;

std::uint32_t whole_percent(float value) {
  const double r = std::round(100.0 * static_cast<double>(value));
  // The negated test sends NaN to 0 as well, and the cap below keeps the conversion in range.
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

}  // namespace

EconomyChange economy_update(EconomyState& state,
                             const std::vector<std::pair<UserId, engine::LossReading>>& losses, Instant now) {
  std::set<UserId> listed;
  for (const auto& [user, reading] : losses) {
    // A friend without a reading is still listed, so a short gap does not cost the history already
    // gathered.
    listed.insert(user);
    if (!reading || std::isnan(*reading)) continue;
    auto& queue = state.history[user];
    queue.emplace_back(now, std::clamp(*reading, 0.0f, 1.0f));
    while (!queue.empty() && age(queue.front().first, now) > 30s) queue.pop_front();
  }
  // Drops friends no longer listed and those whose newest reading is older than 5 s, so stale
  // losses have no vote.
  std::erase_if(state.history, [&](const auto& entry) {
    const auto& [user, queue] = entry;
    return !listed.contains(user) || queue.empty() || age(queue.back().first, now) > 5s;
  });
  // Turning on takes a mean of 5 %, staying on just 2 %, which keeps a loss between the two from
  // switching back and forth.
  const float threshold = state.on ? 0.02f : 0.05f;
  std::uint64_t lossy = 0;
  std::uint64_t of = 0;
  float worst = 0;
  for (const auto& [user, queue] : state.history) {
    if (queue.size() < 20) continue;  // a friend counts after 20 s of readings
    double sum = 0;
    for (const auto& sample : queue) sum += sample.second;
    const float mean = static_cast<float>(sum / static_cast<double>(queue.size()));
    ++of;
    lossy += mean >= threshold;
    worst = std::max(worst, mean);
  }
  // A strict majority of at least two friends: 2 of 3 is enough, 2 of 4 is not.
  const bool wanted = of >= 2 && lossy * 2 > of;
  const bool was_on = state.on;
  state.on = wanted;
  state.lossy = lossy;
  state.of = of;
  state.worst_pct = wanted ? std::optional(whole_percent(worst)) : std::nullopt;
  if (wanted == was_on) return EconomyChange::Unchanged;
  return wanted ? EconomyChange::TurnedOn : EconomyChange::TurnedOff;
}

bool economy_reset(EconomyState& state) {
  const bool was_on = state.on;
  state.on = false;
  state.history.clear();
  return was_on;
}

float share_of_level(std::uint8_t level) {
  static constexpr float kShares[4] = {1.0f, 0.7f, 0.5f, 0.35f};
  return kShares[std::min<std::uint8_t>(level, 3)];
}

std::optional<float> update(UplinkState& state, const std::vector<UplinkRow>& rows) {
  // A friend who left loses the floor, so a later connection starts from its own first round trip.
  std::erase_if(state.rtt_floor, [&](const auto& entry) {
    return std::none_of(rows.begin(), rows.end(), [&](const UplinkRow& r) { return r.user == entry.first; });
  });
  if (rows.empty()) return std::nullopt;
  std::size_t bad = 0;
  for (const auto& row : rows) {
    bool rtt_jump = false;
    if (row.rtt_ms) {
      const float x = static_cast<float>(*row.rtt_ms);
      const auto [it, fresh] = state.rtt_floor.try_emplace(row.user, x);
      float& floor = it->second;
      // The floor creeps up 1 % a second and drops at once to any lower round trip.
      floor = std::min(floor * 1.01f, x);
      // Both tests must hold. With a floor of 40 ms, 85 ms is a jump; with a floor of 5 ms, 20 ms
      // is not, being less than 30 ms above it.
      rtt_jump = x >= 2 * floor && x >= floor + 30;
    }
    const bool lossy = row.loss && *row.loss >= 0.02f;
    bad += lossy || rtt_jump;
  }
  // Half is enough here, rounded up: 1 of 2, 2 of 3, 2 of 4.
  const bool majority = bad >= (rows.size() + 1) / 2;
  if (majority) {
    state.good_seconds = 0;
    ++state.bad_seconds;
    if (state.bad_seconds >= 3 && state.level < 3) {
      ++state.level;
      state.bad_seconds = 0;
      return share_of_level(state.level);
    }
    return std::nullopt;
  }
  state.bad_seconds = 0;
  // One bad call sets this count back to zero, and each step up needs 30 new good ones, so level 3
  // takes at least 90 to return to the full share.
  if (state.level > 0 && ++state.good_seconds >= 30) {
    state.good_seconds = 0;
    --state.level;
    return share_of_level(state.level);
  }
  return std::nullopt;
}

}  // namespace zelko::voice::uplink

#pragma once
// Our upload judged from the friends' loss readings: the upload economy (most friends lose
// our voice for half a minute) and the share of our upload a parallel game stream may take.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "voice/records/ids.hpp"
#include "voice/supervision/loss_readings.hpp"

namespace zelko::voice::uplink {

struct EconomyState {
  bool on = false;
  std::uint64_t lossy = 0;                 // friends at or above the threshold at the last update
  std::uint64_t of = 0;                    // friends counted at the last update
  std::optional<std::uint32_t> worst_pct;  // while on
  std::map<UserId, std::deque<std::pair<Instant, float>>> history;
};

enum class EconomyChange : std::uint8_t { Unchanged, TurnedOn, TurnedOff };

EconomyChange economy_update(EconomyState& state,
                             const std::vector<std::pair<UserId, engine::LossReading>>& losses, Instant now);
// Whether it was on; then off with an empty history (every peer connection closed).
bool economy_reset(EconomyState& state);

struct UplinkState {
  std::map<UserId, float> rtt_floor;  // ms
  std::uint8_t level = 0;             // 0..3
  std::uint32_t bad_seconds = 0;
  std::uint32_t good_seconds = 0;
};

struct UplinkRow {
  std::optional<std::uint32_t> rtt_ms;
  engine::LossReading loss;
  UserId user{};
};

// The stream share of a level: 1.0, 0.7, 0.5, 0.35.
float share_of_level(std::uint8_t level);

// The new share when it changed.
std::optional<float> update(UplinkState& state, const std::vector<UplinkRow>& rows);

}  // namespace zelko::voice::uplink

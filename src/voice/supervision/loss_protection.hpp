#pragma once
// Protecting our voice against the loss friends report: redundant copies per friend and the
// encoder's expected-loss setting, both quick to rise and slow to fall.
#include <cstdint>
#include <optional>
#include <span>

#include "voice/supervision/loss_readings.hpp"

namespace zelko::voice::engine {

struct RedundancyState {
  std::uint8_t copies = 0;  // 0 or 2
  std::uint32_t quiet_seconds = 0;
};

// One second's reading of a friend that negotiated redundant audio: the new number of
// copies when it changed (2 at once from 5 %, 0 after ten seconds in a row below 3 %).
std::optional<std::uint8_t> adapt_redundancy(RedundancyState& state, float reading);

// The value the friend's redundancy switch gets: nothing while the upload economy saves upload.
inline std::uint8_t red_switch_value(std::uint8_t copies, bool economy) { return economy ? 0 : copies; }

struct ExpectedLossState {
  std::uint8_t loss_percent = 10;
  std::uint32_t lower_count = 0;
  std::uint8_t largest_lower = 0;
};

struct ExpectedLossChange {
  std::uint8_t loss_percent = 0;
  float worst = 0;  // the largest reading, 0..1
  bool operator==(const ExpectedLossChange&) const = default;
};

// The percentage a loss of `worst` asks for: 0 below 1 %, else 2 points of margin, at most 25.
std::uint8_t wanted_loss_percent(float worst);

// The connected friends' readings of one second: the new expected loss when it changed.
std::optional<ExpectedLossChange> adapt_expected_loss(ExpectedLossState& state,
                                                      std::span<const LossReading> readings);

struct EncoderProtection {
  std::uint8_t expected_loss = 0;
  std::uint32_t bitrate = 0;
  bool operator==(const EncoderProtection&) const = default;
};

inline constexpr std::uint32_t kEconomyBitrate = 24000;
inline constexpr std::uint32_t kNormalBitrate = 64000;

// What a pipeline is told, also a freshly reopened one: the economy's settings while it is on.
EncoderProtection encoder_protection(bool economy, std::uint8_t loss_percent,
                                     std::uint32_t configured_bitrate);

}  // namespace zelko::voice::engine

/*
 * Derives the redundant copies and the encoder's expected loss from friends' readings. Both rise
 * on the first call that asks for more and fall only after ten calls in a row that ask for less,
 * so the time this takes depends on the caller's pace.
 */
#include "voice/supervision/loss_protection.hpp"

#include <algorithm>
#include <cmath>

namespace zelko::voice::engine {

std::optional<std::uint8_t> adapt_redundancy(RedundancyState& state, float reading) {
  const std::uint8_t wanted = reading >= 0.05f ? 2 : 0;
  if (wanted > state.copies) {
    state.copies = wanted;
    state.quiet_seconds = 0;
    return state.copies;
  }
  // A reading from 3 % up to 5 % keeps the copies but restarts the count; the negated test treats
  // NaN the same way.
  if (!(reading < 0.03f) || state.copies == 0) {
    state.quiet_seconds = 0;
    return std::nullopt;
  }
  if (++state.quiet_seconds < 10) return std::nullopt;
  state.copies = 0;
  state.quiet_seconds = 0;
  return state.copies;
}

std::uint8_t wanted_loss_percent(float worst) {
  if (!(worst >= 0.01f)) return 0;
  // Taking off 0.001 keeps float error from rounding up a whole percent: 0.05f gives 5, then 7
  // with the margin.
  const double p = std::ceil(100.0 * static_cast<double>(worst) - 0.001);
  const int base = static_cast<int>(std::clamp(p, 0.0, 255.0));
  return static_cast<std::uint8_t>(std::min({base + 2, 255, 25}));
}

std::optional<ExpectedLossChange> adapt_expected_loss(ExpectedLossState& state,
                                                      std::span<const LossReading> readings) {
  std::optional<float> worst;
  for (const auto& r : readings) {
    if (r && !std::isnan(*r)) worst = std::max(worst.value_or(*r), *r);
  }
  if (!worst) return std::nullopt;
  const std::uint8_t p = wanted_loss_percent(*worst);
  if (p > state.loss_percent) {
    state.loss_percent = p;
    state.lower_count = 0;
    state.largest_lower = 0;
    return ExpectedLossChange{p, *worst};
  }
  if (p == state.loss_percent) {
    state.lower_count = 0;
    state.largest_lower = 0;
    return std::nullopt;
  }
  // The largest of the ten lower requests wins: from 12, nine requests for 5 and one for 7 end at
  // 7.
  state.largest_lower = std::max(state.largest_lower, p);
  if (++state.lower_count < 10) return std::nullopt;
  state.loss_percent = state.largest_lower;
  state.lower_count = 0;
  state.largest_lower = 0;
  return ExpectedLossChange{state.loss_percent, *worst};
}

EncoderProtection encoder_protection(bool economy, std::uint8_t loss_percent,
                                     std::uint32_t configured_bitrate) {
  if (economy) return {0, kEconomyBitrate};
  return {loss_percent, configured_bitrate};
}

}  // namespace zelko::voice::engine

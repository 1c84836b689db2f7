/*
 * Reads a pair of millisecond counts and turns them into mute and unmute steps. PauseClock has no
 * timer: it moves only when step is called with the current time, and by at most one phase per
 * call.
 */
#include "app/pause_cycle.hpp"

#include <limits>

namespace zelko::zelko_call {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: 18446744073709551615 is accepted, while the
    // same digits ending in 6 are refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::optional<PauseCycle> parse_pause_cycle(std::string_view text) {
  // A second colon ends up in the pause part, where read_unsigned refuses it.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto talk = read_unsigned(trimmed(text.substr(0, colon)));
  const auto pause = read_unsigned(trimmed(text.substr(colon + 1)));
  if (!talk || !pause) return std::nullopt;
  return PauseCycle{*talk, *pause};
}

std::optional<bool> PauseClock::step(Instant now) {
  const auto phase_ms = paused_ ? cycle_.pause_ms : cycle_.talk_ms;
  // A `now` before the phase began counts as zero; a negative count would turn huge in the
  // unsigned comparison below.
  const auto elapsed = now > phase_start_ ? now - phase_start_ : Instant::duration::zero();
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (static_cast<std::uint64_t>(elapsed_ms) < phase_ms) return std::nullopt;
  paused_ = !paused_;
  // The next phase runs from this call, not from the moment it was due: with 1000:500 and a step
  // at 1030 ms, the unmute comes at 1530 ms or later.
  phase_start_ = now;
  return paused_;
}

}  // namespace zelko::zelko_call

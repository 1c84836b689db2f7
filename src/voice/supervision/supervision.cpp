/*
 * Each free function compares a fresh reading with a small record the caller keeps, updates that
 * record in place and answers whether there is something to tell. Nothing here logs or reads the
 * clock: time comes in as `now`, and the state lives in the reference arguments, so every link or
 * counter needs a record of its own. A held link ends either by silence or by age, and both ways
 * clear the same `hold`. A friend's path is marked by path_fell_silent, and the mark is cleared by
 * path_heard_again or path_follows_ice.
 */
#include "voice/supervision/supervision.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

// A counter that went backwards counts as no growth; a plain unsigned subtraction would wrap to a
// huge number.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

bool turn_trouble(std::uint64_t& baseline, std::uint64_t counter) {
  if (counter <= baseline) return false;
  baseline = counter;
  return true;
}

std::optional<std::uint64_t> capture_pause_ms(std::uint64_t pause_us) {
  if (pause_us < 50'000) return std::nullopt;
  return pause_us / 1000;
}

bool carried_gain(float gain) { return std::isfinite(gain) && gain != 0.0f; }

// Counters are shown as growth since `b`, but the max_ fields are peaks and are printed as they
// stand in `s`. Whole division cuts the rest off: 1999 us prints as 1 ms.
std::string glitch_text(const AudioStats& b, const AudioStats& s) {
  return fmt::format(
      "microphone glitches {}, speaker glitches {}, underruns {}, overruns {}, late frames {}, drift drops "
      "{}, "
      "longest gap {} ms, slowest frame {} us, longest capture pause {} ms, send stalls {} (longest {} ms)",
      growth(s.capture_xruns, b.capture_xruns), growth(s.output_xruns, b.output_xruns),
      growth(s.underruns, b.underruns), growth(s.overruns, b.overruns), growth(s.late_frames, b.late_frames),
      growth(s.drift_drops, b.drift_drops), s.max_gap_us / 1000, s.max_process_us,
      s.max_capture_pause_us / 1000, growth(s.send_stalls, b.send_stalls), s.max_send_stall_us / 1000);
}

std::optional<std::string> glitch_summary(std::optional<GlitchBaseline>& baseline, const AudioStats& s,
                                          Instant now) {
  // Fewer frames than in the baseline means the counters began again, so the two records cannot be
  // compared and the code below starts afresh.
  if (baseline && s.frames >= baseline->stats.frames) {
    if (now - baseline->at < 10s) return std::nullopt;
    const AudioStats& b = baseline->stats;
    // Xruns and send stalls do not count here: a span with nothing else gives no text, though the
    // text lists them once one of these four grew.
    const std::uint64_t felt = growth(s.underruns, b.underruns) + growth(s.overruns, b.overruns) +
                               growth(s.late_frames, b.late_frames) + growth(s.drift_drops, b.drift_drops);
    std::optional<std::string> text;
    // The text must be made before the baseline moves, because `b` refers into it.
    if (felt > 0) text = glitch_text(b, s);
    baseline = GlitchBaseline{now, s};
    return text;
  }
  baseline = GlitchBaseline{now, s};  // the first, or a new pipeline's counters
  return std::nullopt;
}

// The first call just opens the window. After that the growth is judged at the first call at least
// 10 s later, and the window restarts there even when nothing grew, so a quiet span never thins
// out the next rate.
std::optional<GlitchBurst> glitch_window(GlitchWindow& window, std::uint64_t count, Instant now) {
  if (!window.start) {
    window = {now, count};
    return std::nullopt;
  }
  const Duration lasted = now - *window.start;
  if (lasted < 10s) return std::nullopt;
  const std::uint64_t d = growth(count, window.base);
  window = {now, count};
  if (d == 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(lasted).count();
  // The rate uses the time that really passed: 3 glitches in 12 s give 15 per minute.
  return GlitchBurst{d, static_cast<double>(d) * 60.0 / seconds};
}

std::optional<std::uint32_t> echo_removal(float erle_db) {
  // Written as a negation so that NaN gives none as well.
  if (!(erle_db >= 6.0f)) return std::nullopt;
  // Rounds to the nearest step: 6.0 dB reports 5, and 7.5 dB reports 10.
  const double steps = std::max(1.0, std::round(static_cast<double>(erle_db) / 5.0));
  // The cap keeps an infinite figure within what the integer can hold.
  return static_cast<std::uint32_t>(std::min(steps * 5.0, 4294967295.0));
}

bool EchoCancelReporter::update(float erle_db) {
  const auto v = echo_removal(erle_db);
  if (v == last) return false;
  last = v;
  return true;
}

DevicesMoved devices_moved(const DevicesInUse& u, const std::optional<DefaultDevices>& d) {
  if (!d) return {};
  DevicesMoved moved;
  // A move needs both ids known. A device the set-up names stays in use whatever the default does,
  // and the input matters just while the microphone is the source.
  moved.input = !u.input_named && u.microphone && u.input_id && d->input && *u.input_id != *d->input;
  moved.output = !u.output_named && u.output_id && d->output && *u.output_id != *d->output;
  return moved;
}

bool new_default_microphone(std::optional<std::string>& last_seen, const std::optional<DefaultDevices>& d) {
  if (!d || d->input == last_seen) return false;
  // A vanished default is stored too, so the same microphone coming back later counts as new.
  last_seen = d->input;
  return d->input.has_value();
}

bool held_link_falls(HeldLink& link, std::uint64_t delivered, Instant now) {
  if (delivered != link.delivered_seen) {
    link.delivered_seen = delivered;
    link.last_audio = now;
  }
  if (!link.hold) return false;
  // Silence is measured from the last audio, not from the start of the hold, so a link already
  // quiet for 1.5 s, or one that never had audio, falls at once.
  if (link.last_audio && now - *link.last_audio < 1500ms) return false;
  link.hold.reset();
  return true;
}

bool hold_outlasted(HeldLink& link, Instant now) {
  if (!link.hold || now - *link.hold < kHoldLimit) return false;
  link.hold.reset();
  return true;
}

bool path_fell_silent(FriendPath& path, std::uint64_t packets, Instant now) {
  if (packets != path.seen) {
    path.seen = packets;
    path.heard = now;
    return false;
  }
  if (!path.heard || now - *path.heard < kSilentPath) return false;
  // Without a `heard` time the next silent tick answers false, so one silence is told once.
  path.heard.reset();
  path.fell = true;
  return true;
}

bool path_heard_again(FriendPath& path, std::uint64_t packets, Instant now) {
  if (!path.fell || packets == path.seen) return false;
  path.seen = packets;
  path.heard = now;
  path.fell = false;
  return true;
}

void path_follows_ice(FriendPath& path) {
  // `seen` stays, so packets counted before the change do not pass for new ones.
  path.heard.reset();
  path.fell = false;
}

std::optional<std::vector<UserId>> RelayedSet::update(UserId user, bool relayed) {
  // insert and erase both tell whether the set really changed; a repeated state emits nothing.
  const bool changed = relayed ? friends_.insert(user).second : friends_.erase(user) > 0;
  if (!changed) return std::nullopt;
  return std::vector<UserId>(friends_.begin(), friends_.end());
}

bool route_changed(std::optional<std::pair<CandidateKind, CandidateKind>>& last, CandidateKind local,
                   CandidateKind remote) {
  const std::pair kinds{local, remote};
  if (last == kinds) return false;
  last = kinds;
  return true;
}

}  // namespace zelko::voice::engine

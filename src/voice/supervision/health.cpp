/*
 * Turns the audio counters into two verdicts: the one hint to show the user, and the part of the
 * audio path that has stalled. Each update compares the counters with the previous call and with
 * the snapshots that opened the 10 s and 60 s windows, then picks a hint by priority and reports
 * it only when it changes. The watchdog works apart from this, with one tracker per counter. Both
 * start afresh when a counter they compare for a restart runs backwards.
 */
#include "voice/supervision/health.hpp"

namespace zelko::voice::health {
namespace {

using namespace std::chrono_literals;
using Tag = AudioHintKind::Tag;

std::int64_t whole_seconds(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// A counter that went back counts as no growth; a plain unsigned subtraction would wrap to a huge
// number.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

HintChange change_to(HealthState& state, std::optional<AudioHintKind> wanted) {
  if (state.hint == wanted) return {};
  state.hint = wanted;
  if (!wanted) return {HintChange::Kind::Cleared, {}};
  return {HintChange::Kind::Set, *wanted};
}

// Tracks one counter; true once when it stood still for 0.5 s after having moved.
bool stalled(StallTracker& t, std::uint64_t value, Instant now) {
  if (value > t.last) {
    t = {now, value, true};
    return false;
  }
  // Disarming makes each stall report once; only fresh growth arms the tracker again, so a counter
  // that never moved is not reported.
  if (t.armed && now - t.since >= 500ms) {
    t.armed = false;
    return true;
  }
  return false;
}

}  // namespace

std::string_view hint_name(const AudioHintKind& hint) {
  switch (hint.tag) {
    case Tag::SilentMic:
      return "silent microphone";
    case Tag::ClippingMic:
      return "clipping microphone";
    case Tag::Starved:
      return "starved audio";
    case Tag::MicHearsSpeakers:
      return "microphone hears speakers";
  }
  return "silent microphone";
}

std::string_view hint_text(const AudioHintKind& hint) {
  switch (hint.tag) {
    case Tag::SilentMic:
      return "Your mic sends only silence";
    case Tag::ClippingMic:
      return "Your mic is too loud in the system's mixer";
    case Tag::Starved:
      return "Your PC is starving Zelko's audio";
    case Tag::MicHearsSpeakers:
      return "Your microphone hears your speakers";
  }
  return "Your mic sends only silence";
}

HealthReport update(HealthState& state, const AudioStats& s, Instant now, bool quiet, bool real_mic,
                    const ForegroundApp& foreground_app) {
  HealthReport report;
  const Snapshot current{now, s};
  if (!state.prev) {
    // The first call has nothing to compare with and only sets the baselines.
    state.prev = state.window10 = state.window60 = current;
    return report;
  }
  const Snapshot p = *state.prev;
  if (s.frames < p.stats.frames) {
    // The pipeline reopened and its counters started again: so does the monitor.
    state.starved_app.reset();
    state.silence_since.reset();
    state.clip_until.reset();
    state.short_silences = 0;
    state.starved_minutes = 0;
    state.gated = false;
    report.hint_change = change_to(state, std::nullopt);
    state.prev = state.window10 = state.window60 = current;
    return report;
  }
  state.prev = current;

  if (!real_mic) {
    state.silence_since.reset();
  } else if (s.frames != p.stats.frames) {
    const std::uint64_t frames = s.frames - p.stats.frames;
    const std::uint64_t silent = growth(s.exact_silent_frames, p.stats.exact_silent_frames);
    // An interval is silent only if all its new frames were exactly silent. The silence is dated
    // from the previous update, where the interval began.
    if (frames <= silent) {
      if (!state.silence_since) state.silence_since = p.at;
    } else if (state.silence_since) {
      const Instant began = *state.silence_since;
      state.silence_since.reset();
      // Whole seconds are cut off, so a silence of 3.9 s still counts as short. Three short ones,
      // with longer ones allowed between them, mark a microphone that gates itself, and the silent
      // hint is then held back.
      if (whole_seconds(began, p.at) <= 3) {
        ++state.short_silences;
        if (state.short_silences >= 3 && !state.gated) {
          state.gated = true;
          report.gated_now = true;
        }
      }
    }
  }
  const bool silent_mic =
      !quiet && !state.gated && state.silence_since && whole_seconds(*state.silence_since, now) > 3;

  // More than 9 whole seconds means at least 10 s have passed.
  if (whole_seconds(state.window10.at, now) > 9) {
    if (real_mic && !quiet) {
      // A frame counts as 480 samples: 1000 frames make 480000, so more than 4800 clipped ones are
      // needed.
      const std::uint64_t samples = growth(s.frames, state.window10.stats.frames) * 480;
      const std::uint64_t clipped = growth(s.clipped_samples, state.window10.stats.clipped_samples);
      // More than 1 %, exactly: clipped / samples > 1 / 100.
      if (samples > 0 && clipped * 100 > samples) state.clip_until = now + 60s;
    }
    // The window moves on even while quiet, so samples clipped during a finished quiet window are
    // not judged later.
    state.window10 = current;
  }
  const bool clipping = !quiet && state.clip_until && now < *state.clip_until;

  if (whole_seconds(state.window60.at, now) >= 60) {
    const std::uint64_t late = growth(s.late_frames, state.window60.stats.late_frames);
    std::uint64_t gaps = growth(s.long_gaps, state.window60.stats.long_gaps);
    if (gaps > 300) gaps = 0;  // a burst that large is a suspended machine, not starvation
    // Late frames and gaps add up: 3 late and 1 gap reach the limit of 4. One good minute ends the
    // run and the hint.
    if (late + gaps < 4) {
      state.starved_minutes = 0;
      state.starved_app.reset();
    } else {
      ++state.starved_minutes;
      std::string app = foreground_app ? foreground_app() : std::string("?");
      // Copied here before the next line moves the string into the report.
      if (state.starved_minutes >= 2) state.starved_app = app;
      report.starved = Starvation{std::move(app), late, gaps};
    }
    state.window60 = current;
  }

  std::optional<AudioHintKind> wanted;
  // The order of the branches is the priority. Starvation comes last and is the only hint that
  // being quiet does not suppress.
  if (silent_mic) {
    wanted = AudioHintKind{Tag::SilentMic, {}};
  } else if (real_mic && s.echo_leaking && !quiet) {
    wanted = AudioHintKind{Tag::MicHearsSpeakers, {}};
  } else if (clipping) {
    wanted = AudioHintKind{Tag::ClippingMic, {}};
  } else if (state.starved_app) {
    wanted = AudioHintKind{Tag::Starved, *state.starved_app};
  }
  report.hint_change = change_to(state, std::move(wanted));
  return report;
}

std::optional<std::string_view> watchdog(WatchdogState& state, const AudioStats& s, Instant now) {
  // One counter running back resets all three trackers, disarmed, so a restart is not taken for a
  // stall.
  if (!state.set || s.capture_callbacks < state.capture.last || s.render_callbacks < state.render.last ||
      s.frames < state.pipeline.last) {
    state.set = true;
    state.capture = {now, s.capture_callbacks, false};
    state.render = {now, s.render_callbacks, false};
    state.pipeline = {now, s.frames, false};
    return std::nullopt;
  }
  std::optional<std::string_view> result;
  if (stalled(state.capture, s.capture_callbacks, now)) result = "microphone";
  // stalled comes before the result test because it must update its tracker on each call. If
  // several stop together, only the first is named.
  if (stalled(state.render, s.render_callbacks, now) && !result) result = "speakers";
  if (stalled(state.pipeline, s.frames, now) && !result) result = "audio pipeline";
  return result;
}

}  // namespace zelko::voice::health

/*
 * Turns findings of the supervision steps into log lines and, where the rest of the program must
 * hear of them, into an event handed back to the caller. The functions keep no state and decide
 * nothing about timing, so calling one twice logs twice. Those returning an optional event give
 * none when nothing changed, and an event with an empty payload when an earlier condition has
 * ended.
 */
#include "voice/supervision/supervision_report.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace zelko::voice::engine {
namespace {

// Every line of these functions is logged under this one target, so a log filter on it catches
// them together.
constexpr std::string_view kReportTarget = "zelko_client::voice::engine";

// A share 0..1 as the number of percent, "5.0": a reader of the log can compare it.
std::string percent_number(float share) { return fmt::format("{:.1f}", 100.0 * static_cast<double>(share)); }

// A rate a person reads: one decimal, not every digit of the division.
std::string rate_text(double per_minute) { return fmt::format("{:.1f}", per_minute); }

}  // namespace

// The gated note and the starvation warning are logged independently of the hint: one report can
// cause up to three lines. The returned event depends on the hint change alone, so a starved
// pipeline without a new hint gives a warning and no event.
std::optional<EngineEvent> report_health(const health::HealthReport& report) {
  if (report.gated_now) {
    ZLOG_INFO(kReportTarget,
              "the microphone gives exact silence between sounds (a gated or virtual microphone): no "
              "silent-microphone hint for it");
  }
  if (report.starved) {
    ZLOG_WARN(kReportTarget, "audio pipeline starved in the last minute",
              log::field("late_frames", report.starved->late_frames),
              log::field("long_gaps", report.starved->long_gaps),
              log::field("foreground", report.starved->foreground));
  }
  switch (report.hint_change.kind) {
    case health::HintChange::Kind::Unchanged:
      return std::nullopt;
    case health::HintChange::Kind::Cleared:
      ZLOG_INFO(kReportTarget, "audio hint cleared");
      // An empty hint tells the receiver to take the shown one away.
      return event::AudioHint{std::nullopt};
    case health::HintChange::Kind::Set:
      // The sentence goes into the message for people, the name into a field that can be searched
      // for.
      ZLOG_WARN(kReportTarget, fmt::format("audio hint: {}", health::hint_text(report.hint_change.hint)),
                log::field("kind", health::hint_name(report.hint_change.hint)));
      return event::AudioHint{report.hint_change.hint};
  }
  // Reached just by a kind outside the enumerators above, which then counts as no change.
  return std::nullopt;
}

// This logs and builds the event but touches no device; the reopening named in the message is up
// to the caller.
EngineEvent report_stall(std::string_view what) {
  ZLOG_WARN(kReportTarget, "audio stalled without an error (no callbacks for 0.5 s); reopening",
            log::field("what", what));
  // The view is copied into a string, so the event may outlive the caller's text.
  return event::AudioStalled{std::string(what)};
}

EngineEvent report_turn_trouble() {
  ZLOG_WARN(kReportTarget, "trouble on our side: the TURN server stopped answering");
  return event::Trouble{"turn_timeout"};
}

void report_capture_pause(std::uint64_t gap_ms) {
  ZLOG_INFO(kReportTarget, "capture callbacks paused", log::field("callback_gap_ms", gap_ms));
}

void report_glitch_summary(std::string_view text) {
  // The wording relies on glitch_summary, which gives a text no sooner than 10 s after its last
  // baseline.
  ZLOG_INFO(kReportTarget, fmt::format("audio glitches in the last 10 s: {}", text));
}

void report_microphone_glitches(const GlitchBurst& burst) {
  // `count` is the growth within the window and `per_minute` the same growth scaled by its length,
  // so 3 glitches in 12 s log 3 and "15.0".
  ZLOG_WARN(kReportTarget, "microphone glitches (the sound server dropped captured audio)",
            log::field("count", burst.count), log::field("per_minute", rate_text(burst.per_minute)));
}

void report_speaker_glitches(const GlitchBurst& burst) {
  ZLOG_WARN(kReportTarget, "speaker glitches (the sound server ran out of audio to play)",
            log::field("count", burst.count), log::field("per_minute", rate_text(burst.per_minute)));
}

void report_echo_guard(bool leaking, std::uint32_t lag_ms, float r, float duck_db, bool guard) {
  // The floats are cut to fixed decimals so the fields stay short and line up from one entry to
  // the next.
  ZLOG_INFO(kReportTarget, "echo guard", log::field("leaking", leaking), log::field("lag_ms", lag_ms),
            log::field("r", fmt::format("{:.2f}", r)), log::field("duck_db", fmt::format("{:.1f}", duck_db)),
            log::field("guard", guard));
}

void report_echo_canceller(float erle_db) {
  ZLOG_INFO(kReportTarget, "echo canceller", log::field("erle_db", fmt::format("{:.1f}", erle_db)));
}

void report_devices_moved(const DevicesMoved& moved) {
  // Both sides are logged, since one call may cover the input, the output or both.
  ZLOG_INFO(kReportTarget, "default sound device changed; reopening", log::field("input_moved", moved.input),
            log::field("output_moved", moved.output));
}

void report_new_default_microphone() { ZLOG_INFO(kReportTarget, "a new default microphone; trying it"); }

void report_redundancy(UserId user, std::uint8_t copies, float loss) {
  // `loss` must be a share from 0 to 1, as percent_number multiplies it by 100: 0.05 is logged as
  // "5.0".
  ZLOG_INFO(kReportTarget, "red", log::field("user", user.value()), log::field("copies", copies),
            log::field("loss", percent_number(loss)));
}

void report_expected_loss(const ExpectedLossChange& change) {
  // The two figures come in different units: `loss_percent` is logged as it is, while `worst` is a
  // share and is converted here.
  ZLOG_INFO(kReportTarget, "voice protection", log::field("loss_perc", change.loss_percent),
            log::field("worst_loss", percent_number(change.worst)));
}

// Expects the state as economy_update left it, because the counts in the line and in the event are
// read from there.
std::optional<EngineEvent> report_economy(uplink::EconomyChange change, const uplink::EconomyState& state) {
  switch (change) {
    case uplink::EconomyChange::Unchanged:
      return std::nullopt;
    case uplink::EconomyChange::TurnedOn: {
      // economy_update fills the worst figure whenever it turns the economy on; the zero covers a
      // state that has none.
      const std::uint64_t worst = state.worst_pct.value_or(0);
      ZLOG_WARN(kReportTarget, "our upload cannot keep up: most friends lose our voice",
                log::field("lossy", state.lossy), log::field("of", state.of), log::field("worst_pct", worst));
      return event::UplinkEconomy{UplinkVerdict{state.lossy, state.of, worst}};
    }
    case uplink::EconomyChange::TurnedOff:
      ZLOG_INFO(kReportTarget, "our upload keeps up again");
      // No verdict means the economy is over.
      return event::UplinkEconomy{std::nullopt};
  }
  return std::nullopt;
}

EngineEvent report_stream_share(float share, std::size_t links) {
  // The log rounds the share to two decimals, while the event carries it unrounded.
  ZLOG_INFO(kReportTarget, "voice first: game stream share",
            log::field("share", fmt::format("{:.2f}", share)), log::field("links", links));
  return event::StreamShare{share};
}

}  // namespace zelko::voice::engine

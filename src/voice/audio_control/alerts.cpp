/*
 * Works out on each tick what to report about the microphone meter, echo leakage and who is
 * speaking. tick_50ms compares fresh figures with what TickState and each friend's SpeechState
 * remember, so speaking flags are reported only when they change. The other functions prepare the
 * source, cue end times and speech thresholds.
 */
#include "voice/audio_control/alerts.hpp"

#include <algorithm>
#include <cmath>

#include "audio/cues.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

bool holding(const SpeechState& s, Duration hold, Instant now) {
  return s.last_speech && age(*s.last_speech, now) < hold;
}

float level_db(float level) {
  // Written as a negation so that NaN is caught along with zero and negative levels. A level of
  // 0.1 gives -20 dB.
  if (!(level > 0)) return -90.0f;
  return std::max(20.0f * std::log10(level), -90.0f);
}

}  // namespace

EngineConfig without_microphone(EngineConfig config) {
  if (std::holds_alternative<audio::AudioSource::Microphone>(config.source.value)) {
    config.source.value = audio::AudioSource::Silence{};
  }
  return config;
}

Instant cue_off_at(std::optional<Instant> current, Instant now, audio::SoundCue cue) {
  const Instant end = now + std::chrono::milliseconds(audio::cues::length_ms(cue)) + 200ms;
  // Keeps the later end, so a short cue started during a long one does not cut it off.
  return current && *current > end ? *current : end;
}

void set_speech_tuning(TickState& state, float threshold_dbfs, float hold_ms) {
  // Turns dBFS into the linear scale the levels use: -40 becomes 0.01. A non-finite argument
  // leaves its setting unchanged.
  if (std::isfinite(threshold_dbfs)) state.speak_threshold = std::pow(10.0f, threshold_dbfs / 20.0f);
  if (std::isfinite(hold_ms)) {
    // Clamped to an hour before the cast, since converting an out-of-range double to an integer is
    // undefined.
    const double ms = std::clamp(std::round(static_cast<double>(hold_ms)), 0.0, 3'600'000.0);
    state.speak_hold = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
}

TickReports tick_50ms(TickState& state, const PipelineFigures& f, const TickSettings& settings,
                      std::span<const FriendSpeech> friends, Instant now) {
  TickReports out;
  const std::uint8_t count = state.tick_count++;
  if (state.meter_on && (count & 1) != 0) out.meter = MeterReading{level_db(f.mic_level), f.voice, f.agc_db};

  if (f.leaking) {
    state.last_leak = now;
    // Subtracts the smaller from the larger because the values are unsigned. After a reported lag
    // of 100 ms, 119 stays quiet and 120 is reported.
    const std::uint32_t diff =
        f.lag_ms > state.reported_lag ? f.lag_ms - state.reported_lag : state.reported_lag - f.lag_ms;
    if (!state.leak_reported || diff > 19) {
      state.leak_reported = true;
      state.reported_lag = f.lag_ms;
      out.echo_guard = EchoGuardReport{f.lag_ms, true, f.r};
    }
  } else if (state.leak_reported && (!state.last_leak || age(*state.last_leak, now) >= 500ms)) {
    state.leak_reported = false;
    out.echo_guard = EchoGuardReport{state.reported_lag, false, f.r};
  }

  const bool echo = settings.echo_guard ? f.duck_db < -1.0f : f.leaking;
  const bool speech = !settings.muted && settings.call_owner && !settings.deafened && f.voice >= 0.5f &&
                      f.mic_level > state.speak_threshold && !echo;
  if (speech) state.own.last_speech = now;
  // The hold applies even when speech is blocked, so muting in mid-sentence clears the flag only
  // once speak_hold has run out.
  const bool own_now = speech || holding(state.own, state.speak_hold, now);
  if (own_now != state.own.speaking) {
    state.own.speaking = own_now;
    out.own_speaking = own_now;
  }

  for (const auto& fr : friends) {
    if (fr.speech == nullptr) continue;
    SpeechState& s = *fr.speech;
    // A friend who disconnects is no longer heard, but still counts as speaking until the hold
    // ends.
    const bool heard = fr.connected && fr.level > state.speak_threshold;
    if (heard) s.last_speech = now;
    const bool speaking = heard || holding(s, state.speak_hold, now);
    if (speaking != s.speaking) {
      s.speaking = speaking;
      out.friends_speaking.emplace_back(fr.user, speaking);
    }
  }
  return out;
}

}  // namespace zelko::voice::engine

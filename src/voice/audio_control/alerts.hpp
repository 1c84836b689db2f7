#pragma once
// Sound alerts and the 50 ms tick: when an alert gives its audio owner back, and how the open
// pipeline's live figures become speaking, meter and echo-guard reports.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/config.hpp"
#include "voice/records/config.hpp"
#include "voice/records/event.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

// Alerts and clips never open the microphone: a microphone source becomes silence.
EngineConfig without_microphone(EngineConfig config);

// When the alert's owner is given back: 200 ms after the cue has sounded, never earlier
// than an alert already sounding.
Instant cue_off_at(std::optional<Instant> current, Instant now, audio::SoundCue cue);

// The pipeline's figures of one tick.
struct PipelineFigures {
  float mic_level = 0;  // linear amplitude
  float voice = 0;      // voice probability 0..1
  float agc_db = 0;
  bool leaking = false;  // the echo detector hears our speakers
  std::uint32_t lag_ms = 0;
  float r = 0;
  float duck_db = 0;
};

struct SpeechState {
  std::optional<Instant> last_speech;
  bool speaking = false;
};

struct TickState {
  float speak_threshold = 0.02f;  // linear amplitude
  Duration speak_hold = std::chrono::milliseconds(350);
  SpeechState own;
  bool meter_on = false;
  std::uint8_t tick_count = 0;
  std::optional<Instant> last_leak;
  std::uint32_t reported_lag = 0;
  bool leak_reported = false;
};

struct TickSettings {
  bool muted = false;
  bool deafened = false;
  bool call_owner = false;
  bool echo_guard = true;
};

struct FriendSpeech {
  UserId user{};
  bool connected = false;
  float level = 0;  // received level, linear amplitude
  SpeechState* speech = nullptr;
};

struct MeterReading {
  float level_db = -90;
  float voice = 0;
  float agc_db = 0;
  bool operator==(const MeterReading&) const = default;
  event::Meter event() const { return {level_db, voice, agc_db}; }
};

struct EchoGuardReport {
  std::uint32_t lag_ms = 0;
  bool leaking = false;
  float r = 0;  // for the log line
  bool operator==(const EchoGuardReport&) const = default;
};

struct TickReports {
  std::optional<MeterReading> meter;
  std::optional<EchoGuardReport> echo_guard;
  std::optional<bool> own_speaking;                       // changed
  std::vector<std::pair<UserId, bool>> friends_speaking;  // changed, in the friends' order
};

// SetTuning: the speech threshold in dBFS and the hold in ms; values that are not finite change nothing.
void set_speech_tuning(TickState& state, float threshold_dbfs, float hold_ms);

// One 50 ms tick with a pipeline open.
TickReports tick_50ms(TickState& state, const PipelineFigures& figures, const TickSettings& settings,
                      std::span<const FriendSpeech> friends, Instant now);

}  // namespace zelko::voice::engine

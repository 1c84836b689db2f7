#pragma once
// The audio health monitor and the stall watchdog: two pure state machines fed once a
// second with the audio engine's counters while a pipeline is open.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voice/records/ids.hpp"
#include "voice/records/stats.hpp"

namespace zelko::voice::health {

using engine::AudioHintKind;
using engine::AudioStats;

// "silent microphone", "clipping microphone", "starved audio", "microphone hears speakers".
std::string_view hint_name(const AudioHintKind& hint);
// The user's text: "Your mic sends only silence", ...
std::string_view hint_text(const AudioHintKind& hint);

struct Snapshot {
  Instant at;
  AudioStats stats;
};

struct HealthState {
  std::optional<std::string> starved_app;  // from the second starved minute in a row on
  std::optional<AudioHintKind> hint;       // in force
  std::optional<Snapshot> prev;
  std::optional<Instant> silence_since;
  Snapshot window10{};
  std::optional<Instant> clip_until;
  Snapshot window60{};
  std::uint32_t short_silences = 0;
  std::uint32_t starved_minutes = 0;
  bool gated = false;  // the microphone gates itself: latched until the pipeline restarts
};

struct Starvation {
  std::string foreground;
  std::uint64_t late_frames = 0;
  std::uint64_t long_gaps = 0;
  bool operator==(const Starvation&) const = default;
};

struct HintChange {
  enum class Kind : std::uint8_t { Unchanged, Cleared, Set };
  Kind kind = Kind::Unchanged;
  AudioHintKind hint{};  // Set only
  bool operator==(const HintChange&) const = default;
};

struct HealthReport {
  std::optional<Starvation> starved;  // the 60 s window that just closed was starved
  HintChange hint_change;
  bool gated_now = false;  // once: the update that latched `gated`
};

// The name of the application in front; read at most once a minute.
using ForegroundApp = std::function<std::string()>;

// quiet: muted or deafened; real_mic: the source is the microphone (or a faked microphone fault).
HealthReport update(HealthState& state, const AudioStats& stats, Instant now, bool quiet, bool real_mic,
                    const ForegroundApp& foreground_app);

struct StallTracker {
  Instant since{};
  std::uint64_t last = 0;
  bool armed = false;
};

struct WatchdogState {
  bool set = false;
  StallTracker capture;
  StallTracker render;
  StallTracker pipeline;
};

// "microphone", "speakers" or "audio pipeline" when that stopped for 0.5 s after advancing.
std::optional<std::string_view> watchdog(WatchdogState& state, const AudioStats& stats, Instant now);

}  // namespace zelko::voice::health

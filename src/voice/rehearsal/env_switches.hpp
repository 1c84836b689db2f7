#pragma once
// The environment switches of the voice engine: ZELKO_NO_ turns a mechanism
// off, ZELKO_DEV_ fakes a device fault. The ZELKO_NO_ values are read once per
// process and kept, except the three that are read at every use; the device
// faults are read when an engine's audio services are made, and kept by them.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/pipeline_stats.hpp"
#include "base/thread_safety.hpp"
#include "voice/records/ids.hpp"
#include "voice/records/stats.hpp"

namespace zelko::voice::engine {

// How one raw value reads (nullptr: the variable is unset).
namespace env {
// Surrounding white space removed, exactly "1"; bytes that are not UTF-8 are off.
bool read_flag(const char* value);
// The raw value exactly "1".
bool read_exact_flag(const char* value);
// A decimal number of seconds, negative counting as 0; nothing for a value that
// is no number, is not finite or is too far ahead to add to an instant.
std::optional<Duration> read_seconds(const char* value);
// An unsigned decimal ("+" allowed, digits only) no larger than max; else 0.
std::uint64_t read_count(const char* value, std::uint64_t max);
// Trimmed and lower-cased; empty means off.
std::string read_word(const char* value);
}  // namespace env

// Kept once read.
bool no_red();
bool no_ice_restart();
bool no_loss_adapt();
bool no_tx_gap();
// Read at every use.
bool no_voice_boost();
bool no_ipv6();
bool no_socket_buffers();

// A fault that starts a number of seconds after its first look.
class DelayedFault {
 public:
  explicit DelayedFault(std::optional<Duration> delay) : delay_(delay) {}
  // The first call fixes the fault's moment at now + delay.
  Instant moment(Instant now);
  bool set() const { return delay_.has_value(); }

 private:
  std::optional<Duration> delay_;
  std::optional<Instant> moment_;
};

inline constexpr std::string_view kDevNoMicError = "no microphone found [ZELKO_DEV_NO_MIC]";
// "Failed to get audio client: ... [ZELKO_DEV_AUDIO_FAIL]", 132 characters.
extern const std::string_view kDevAudioFailError;

// ZELKO_DEV_MIC: one faked microphone fault applied to every snapshot.
class DevMicFault {
 public:
  explicit DevMicFault(std::string word) : word_(std::move(word)) {}
  // since_clock: time since the voice clock started. True when a word is set.
  bool apply(AudioStats& stats, Duration since_clock);

 private:
  std::string word_;
  std::uint64_t starved_ = 0;
  std::optional<std::uint64_t> frozen_render_;
  bool stall_over_ = false;
};

// The device faults asked for, as the ZELKO_DEV_ variables give them.
struct DevFaultSettings {
  std::optional<Duration> no_mic;      // ZELKO_DEV_NO_MIC
  std::uint32_t audio_fail = 0;        // ZELKO_DEV_AUDIO_FAIL
  std::optional<Duration> audio_loss;  // ZELKO_DEV_AUDIO_LOSS
  std::uint64_t xruns = 0;             // ZELKO_DEV_XRUNS
  std::string mic;                     // ZELKO_DEV_MIC
  static DevFaultSettings from_env();
};

// One engine's faked device faults, each keeping its own count or moment; any thread.
class DevFaults {
 public:
  explicit DevFaults(DevFaultSettings settings);

  // ZELKO_DEV_NO_MIC: true while opening a capture source other than Silence must
  // fail; the clock starts at the first such open.
  bool no_mic_fails(bool silence_source, Instant now);
  // ZELKO_DEV_AUDIO_FAIL: the fault text when this audio open is one of the first N.
  std::optional<std::string_view> audio_fail_take();
  // ZELKO_DEV_AUDIO_LOSS: once, at the first pass at or after the moment, marks the
  // device streams lost.
  void audio_loss_due(audio::PipelineStats& stats, Instant now);
  // ZELKO_DEV_XRUNS: added every second to the device's stream errors and capture xruns.
  std::uint64_t xruns() const { return xruns_; }
  // ZELKO_DEV_MIC: true when a word is set; the voice clock starts at the first call.
  bool apply_mic_fault(AudioStats& stats, Instant now);

 private:
  Mutex mutex_;  // taken alone: nothing else is held when a fault is asked about
  DelayedFault no_mic_ GUARDED_BY(mutex_);
  std::atomic<std::uint32_t> audio_fail_left_;
  DelayedFault audio_loss_ GUARDED_BY(mutex_);
  std::atomic<bool> audio_loss_fired_{false};
  const std::uint64_t xruns_;
  DevMicFault mic_ GUARDED_BY(mutex_);
  std::optional<Instant> clock_start_ GUARDED_BY(mutex_);
};

}  // namespace zelko::voice::engine

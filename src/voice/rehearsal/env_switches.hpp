#pragma once
// The environment switches of the voice engine: ZELKO_NO_ turns a mechanism
// off, ZELKO_DEV_ fakes a device fault. Each value is read once per process
// and kept, except the three that are read at every use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/pipeline_stats.hpp"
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

// ZELKO_DEV_NO_MIC: true while opening a capture source other than Silence must
// fail; the clock starts at the first such open.
bool dev_no_mic_fails(bool silence_source, Instant now);
// ZELKO_DEV_AUDIO_FAIL: the fault text when this audio open is one of the first N.
std::optional<std::string_view> dev_audio_fail_take();
// ZELKO_DEV_AUDIO_LOSS: once per process, at the first pass at or after the
// moment, marks the device streams lost.
void dev_audio_loss_due(audio::PipelineStats& stats, Instant now);
// ZELKO_DEV_XRUNS: added every second to the device's stream errors and capture xruns.
std::uint64_t dev_xruns();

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

// The process-wide ZELKO_DEV_MIC fault; true when the variable holds a word.
bool apply_dev_mic_fault(AudioStats& stats, Instant clock_start, Instant now);

}  // namespace zelko::voice::engine

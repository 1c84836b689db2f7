#pragma once
// The words of the once-a-second supervision: each function logs what the run loop says
// about one finding and gives the event it sends, if any.
#include <cstdint>
#include <optional>
#include <string_view>

#include "voice/records/event.hpp"
#include "voice/supervision/health.hpp"
#include "voice/supervision/loss_protection.hpp"
#include "voice/supervision/supervision.hpp"
#include "voice/supervision/uplink.hpp"

namespace zelko::voice::engine {

// The gated note, the starvation warning and the hint change; the AudioHint event on a change.
std::optional<EngineEvent> report_health(const health::HealthReport& report);
// WARN and the AudioStalled event; the caller reopens the devices.
EngineEvent report_stall(std::string_view what);
// WARN and the Trouble event "turn_timeout".
EngineEvent report_turn_trouble();
void report_capture_pause(std::uint64_t gap_ms);
void report_glitch_summary(std::string_view text);
void report_microphone_glitches(const GlitchBurst& burst);
void report_speaker_glitches(const GlitchBurst& burst);
void report_echo_guard(bool leaking, std::uint32_t lag_ms, float r, float duck_db, bool guard);
void report_echo_canceller(float erle_db);
void report_devices_moved(const DevicesMoved& moved);
void report_new_default_microphone();
// "red" for a friend whose redundant copies changed.
void report_redundancy(UserId user, std::uint8_t copies, float loss);
// "voice protection" for a new expected loss.
void report_expected_loss(const ExpectedLossChange& change);
// The economy's WARN or INFO line and its UplinkEconomy event, when it changed.
std::optional<EngineEvent> report_economy(uplink::EconomyChange change, const uplink::EconomyState& state);
// "voice first: game stream share" and the StreamShare event.
EngineEvent report_stream_share(float share, std::size_t links);

}  // namespace zelko::voice::engine

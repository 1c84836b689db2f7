#pragma once
// The call client's handling of each voice-engine event: the console lines,
// the friends' rows for the summary, signalling to the server, the
// fake-candidate rehearsal and the rehearsals that start with the first link.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "app/args.hpp"
#include "app/names.hpp"
#include "app/peer_rows.hpp"
#include "app/run_actions.hpp"
#include "voice/model/model.hpp"
#include "voice/records/event.hpp"

namespace zelko::zelko_call {

using CallClock = std::chrono::steady_clock;

// What the call loop lends the handler for one event.
struct EventContext {
  const Args& args;
  voice::model::VoiceModel& model;
  const NameTable& names;
  std::optional<net::ws::FrameSender>& frames;
  EngineCommandSender* engine;
  const voice::engine::EngineConfig& config;
  std::optional<float> output_gain;
  CallClock::time_point started;
};

// The socket rehearsals the first connected link asks the loop to start.
struct RehearsalStart {
  std::optional<std::uint64_t> kill_sockets_after;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> drop_after_for;  // delay, length
};

// The handler's own part of the call state.
struct EventState {
  PeerRows peers;
  std::set<protocol::UserId> fake_announced;
  std::optional<CallClock::time_point> switch_at;
  std::optional<CallClock::time_point> echo_heard_at;
  bool rehearsals_spawned = false;
  std::optional<voice::engine::AudioStats> audio_stats;
  bool audio_opened = false;  // "audio devices open" came at least once
};

// Handles one event, passes it to the model and logs the model's link notices.
RehearsalStart handle_engine_event(EventState& state, EventContext& ctx, voice::engine::EngineEvent event,
                                   CallClock::time_point now);

// What the handler keeps of friends the model no longer keeps (they never
// carried audio) goes too.
void forget_friends(EventState& state, const voice::model::VoiceModel& model);

// The lines of the model's link notices.
void log_link_notice(const voice::model::LinkNotice& notice, const NameTable& names);

}  // namespace zelko::zelko_call

#pragma once
// Everything one call keeps, owned by the call loop's task alone.
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/engine_events.hpp"
#include "app/names.hpp"
#include "app/outbox.hpp"
#include "app/peer_rows.hpp"
#include "app/run_actions.hpp"
#include "app/server_drops.hpp"
#include "base/deadline.hpp"
#include "voice/engine/engine_handle.hpp"
#include "voice/model/model.hpp"

namespace zelko::zelko_call {

struct CallState {
  CallState(const Args& a, voice::engine::EngineConfig c, std::optional<float> gain, protocol::UserId me)
      : args(a), config(std::move(c)), output_gain(gain), model(me) {}

  const Args& args;
  const voice::engine::EngineConfig config;
  const std::optional<float> output_gain;
  std::optional<net::ws::FrameSender> frames;
  Outbox outbox;
  std::optional<voice::engine::EngineHandle> engine;
  voice::model::VoiceModel model;
  NameTable names;
  EventState events;
  std::string channel_name;
  SteadyClock::time_point started{};
  bool switch_done = false;
  bool echo_heard_done = false;
  EndReason end_reason = EndReason::None;
  // Why the session ended, when its end ended the call.
  std::optional<std::string> session_end;
  ServerOutages server;

  EngineCommandSender* commands() { return engine ? &engine->commands() : nullptr; }
  void carry_out(std::vector<voice::engine::ModelAction> actions) {
    run_actions(std::move(actions), frames, commands(), config, output_gain);
  }
};

// The end of the call: peer rows, leaving, the engine's shutdown, the call
// summary, the wav-out wait and the verdict; returns the exit status.
struct CallSettings;
boost::asio::awaitable<int> finish_call(CallState& s, const CallSettings& settings);

}  // namespace zelko::zelko_call

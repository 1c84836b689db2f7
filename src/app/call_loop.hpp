#pragma once
// The call from the connected session on: the loop over its nine sources
// (session events, engine events, the two rehearsal deadlines, the talk/pause
// tick, the model tick, the "status" and "health" lines and the end of the
// call), then the end of the call with its summary and verdict.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "app/args.hpp"
#include "audio/harness.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "net/ws.hpp"
#include "voice/engine/engine_handle.hpp"
#include "voice/records/config.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::zelko_call {

struct CallSettings {
  // Starts the voice engine for the first "ready".
  std::function<Result<voice::engine::EngineHandle>(voice::engine::VoiceConfig)> start_engine;
  // The peer sockets' rehearsal knobs: the direct-fails list and the socket rehearsals set them.
  std::shared_ptr<voice::sockets::SocketKnobs> knobs = std::make_shared<voice::sockets::SocketKnobs>();
  // The call's wav-in talker and wav-out mix: the end waits for the mix's recorders.
  std::shared_ptr<audio::harness::CallFiles> files = std::make_shared<audio::harness::CallFiles>();
  std::chrono::milliseconds leave_grace{300};
  std::chrono::milliseconds mix_wait{1500};
  // How long the end waits for the mix recorder beyond mix_wait, and for the engine thread.
  std::chrono::milliseconds mix_wait_limit{10000};
  std::chrono::milliseconds engine_stop_limit{15000};
  // How long the end waits for the engine's last statistics.
  std::chrono::milliseconds last_stats_limit{2000};
};

// Runs the call and ends it; returns the exit status (0, 1 or 2).
boost::asio::awaitable<int> run_call(const Args& args, voice::engine::EngineConfig config,
                                     protocol::UserId me, Receiver<net::ws::SessionEvent> events,
                                     CallSettings settings);

}  // namespace zelko::zelko_call

#pragma once
// Carrying out the voice model's actions: messages to the server, commands
// to the voice engine, and the two audio actions made into commands.
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/drop_tally.hpp"
#include "net/ws.hpp"
#include "voice/model/model_action.hpp"
#include "voice/records/config.hpp"

namespace zelko::zelko_call {

using EngineCommandSender = Sender<voice::engine::EngineCommand>;

// `engine`: the engine's command sender, or none before the engine runs.
// Never waits: a command the engine's channel does not take is dropped, and
// counted in `refused` (none: the process's own count), said once a second at
// most. Candidates never take the places kept for the other commands.
void run_actions(std::vector<voice::engine::ModelAction> actions, std::optional<net::ws::FrameSender>& frames,
                 EngineCommandSender* engine, const voice::engine::EngineConfig& config,
                 std::optional<float> output_gain, DropTally* refused = nullptr);

}  // namespace zelko::zelko_call

#pragma once
// What the voice model asks its owner to do, in list order.
#include <string>
#include <variant>

#include "protocol/client_msg.hpp"
#include "voice/records/command.hpp"

namespace zelko::voice::engine {

namespace action {
struct Send {
  protocol::ClientMsg msg;
};  // send to the server over the WebSocket
struct Engine {
  EngineCommand command;
};                     // give to the voice engine
struct StartAudio {};  // becomes Start with the configured set-up
struct StopAudio {};   // becomes Stop
}  // namespace action

using ModelAction = std::variant<action::Send, action::Engine, action::StartAudio, action::StopAudio>;

// `Send(VoiceLeave)`, `Engine(Call { user: UserId(3) })`, `StartAudio`, `StopAudio`.
std::string debug_text(const ModelAction& action);

}  // namespace zelko::voice::engine

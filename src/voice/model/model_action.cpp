/*
 * Names an action for debug output, wrapping the text of its message or command in the action's
 * name.
 */
#include "voice/model/model_action.hpp"

#include "protocol/debug_text.hpp"
#include "voice/records/debug_form.hpp"

namespace zelko::voice::engine {

std::string debug_text(const ModelAction& action) {
  if (const auto* send = std::get_if<action::Send>(&action))
    return debug::tuple("Send", protocol::debug_text(send->msg));
  if (const auto* engine = std::get_if<action::Engine>(&action)) {
    return debug::tuple("Engine", debug_text(engine->command));
  }
  // The two audio actions carry no data, so the name is the whole text.
  return std::holds_alternative<action::StartAudio>(action) ? "StartAudio" : "StopAudio";
}

}  // namespace zelko::voice::engine

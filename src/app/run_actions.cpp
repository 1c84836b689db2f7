/*
 * Carries out the model's actions in order: messages go to the server, and the others become
 * commands offered to the engine's channel without waiting. Messages need no engine, so they are
 * dealt with before the check for one. A model command the channel refuses is counted in a tally
 * that limits the warnings.
 */
#include "app/run_actions.hpp"

#include <optional>
#include <type_traits>

#include "app/log_target.hpp"
#include "app/session_task.hpp"
#include "base/log.hpp"
#include "voice/engine/engine_handle.hpp"

namespace zelko::zelko_call {

namespace {

namespace engine = voice::engine;

// True when the engine's channel took the command.
bool offer(EngineCommandSender& sender, engine::EngineCommand command) {
  // Candidates are sent within a limit of their own, so that many of them cannot crowd out the
  // other commands. Both calls return a value on failure, hence the negation.
  if (std::holds_alternative<engine::command::RemoteIce>(command))
    return !sender.try_send_within(std::move(command), engine::kCandidateRoom).has_value();
  return !sender.try_send(std::move(command)).has_value();
}

// One line a second at most, with the count: a flood of refusals must not flood the log.
void note_refused(DropTally* tally) {
  // Static, so that the count and the once-a-second limit carry over from one call to the next.
  static SharedDropTally process;
  if (const auto dropped = process.drop(voice::Clock::now(), tally))
    ZLOG_WARN(kTarget, "voice engine did not accept a command", log::field("dropped", *dropped));
}

}  // namespace

void run_actions(std::vector<engine::ModelAction> actions, std::optional<net::ws::FrameSender>& frames,
                 EngineCommandSender* sender, const engine::EngineConfig& config,
                 std::optional<float> output_gain, DropTally* refused) {
  for (auto& action : actions) {
    if (auto* send = std::get_if<engine::action::Send>(&action)) {
      send_frame(frames, std::move(send->msg));
      continue;
    }
    // A missing engine drops only this action: the loop goes on, as a message to the server may
    // follow.
    if (sender == nullptr) {
      ZLOG_WARN(kTarget, "no voice engine yet; action dropped",
                log::field("action", engine::debug_text(action)));
      continue;
    }
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, engine::action::Engine>) {
            if (!offer(*sender, std::move(a.command))) note_refused(refused);
          } else if constexpr (std::is_same_v<A, engine::action::StartAudio>) {
            offer(*sender, engine::command::Start{config});
            // Offered after Start, so that the gain is queued behind it; without a gain no command
            // is sent.
            if (output_gain) offer(*sender, engine::command::SetOutputGain{*output_gain});
          } else if constexpr (std::is_same_v<A, engine::action::StopAudio>) {
            offer(*sender, engine::command::Stop{});
          }
        },
        action);
  }
}

}  // namespace zelko::zelko_call

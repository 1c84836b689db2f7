/*
 * Starts the engine thread with its two channels and ends it again when the handle goes. Commands
 * flow in through a bounded channel, events out through an unbounded one.
 */
#include "voice/engine/engine_handle.hpp"

#include <pthread.h>

#include <system_error>

namespace zelko::voice::engine {

EngineHandle::~EngineHandle() {
  if (!thread_) return;
  if (commands_.connected()) commands_.try_send(EngineCommand{command::Shutdown{}});
  commands_ = Sender<EngineCommand>();
  // A moved-from handle still has an engaged optional, but the std::thread inside is empty and
  // must not be joined.
  if (thread_->joinable()) thread_->join();
}

Result<EngineHandle> start_with(VoiceConfig config, EngineBody body) {
  // Checked first, so a refusal leaves no channel or thread behind.
  if (config.force_relay && !config.turn) return fail("force_relay needs a TURN server");
  auto [commands, command_rx] = bounded_channel<EngineCommand>(kCommandCapacity);
  auto [event_tx, events] = unbounded_channel<EngineEvent>();
  try {
    std::thread thread([body = std::move(body), config = std::move(config), rx = std::move(command_rx),
                        tx = std::move(event_tx)]() mutable {
      ::pthread_setname_np(::pthread_self(), "zelko-voice");
      body(std::move(config), std::move(rx), std::move(tx));
    });
    return EngineHandle(std::move(commands), std::move(thread), std::move(events));
  } catch (const std::system_error& e) {
    return std::unexpected(Error::from_os(e.code().value()));
  }
}

}  // namespace zelko::voice::engine

#pragma once
// The door into the voice engine: start checks the ICE settings, makes the
// command and event channels and starts the "zelko-voice" thread; dropping
// the handle asks the engine to shut down and waits for its thread.
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "voice/records/command.hpp"
#include "voice/records/config.hpp"
#include "voice/records/event.hpp"

namespace zelko::voice::engine {

inline constexpr std::size_t kCommandCapacity = 256;
// Friends' candidates may fill the channel only this far: the last places stay for
// the commands that build and end links, however many candidates a server sends.
inline constexpr std::size_t kCandidateRoom = kCommandCapacity - 64;

class EngineHandle {
 public:
  EngineHandle(Sender<EngineCommand> commands, std::thread thread, Receiver<EngineEvent> events)
      : commands_(std::move(commands)), thread_(std::move(thread)), events_(std::move(events)) {}
  EngineHandle(EngineHandle&&) = default;
  EngineHandle& operator=(EngineHandle&&) = delete;
  // Offers Shutdown without waiting, lets go of the command sender (a full
  // channel then still ends: the engine takes the channel's end as Shutdown)
  // and waits for the engine thread.
  ~EngineHandle();

  Sender<EngineCommand>& commands() { return commands_; }
  Receiver<EngineEvent>& events() { return events_; }

 private:
  Sender<EngineCommand> commands_;
  std::optional<std::thread> thread_;
  Receiver<EngineEvent> events_;
};

// The engine thread's body: the configuration, the command receiver and the event sender.
using EngineBody = std::function<void(VoiceConfig, Receiver<EngineCommand>, Sender<EngineEvent>)>;

// Refuses force relay without a TURN server ("force_relay needs a TURN server")
// before anything exists; a thread that cannot start gives the system's text.
Result<EngineHandle> start_with(VoiceConfig config, EngineBody body);

}  // namespace zelko::voice::engine

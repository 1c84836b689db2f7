#pragma once
// The engine thread "zelko-voice": it starts a runtime of two "zelko-voice-rt" workers for
// the connections' own tasks and runs, on itself, the loop that serves commands and the
// links' notices one at a time until Shutdown or the end of the command channel, then
// closes every link.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "voice/call_audio/call_audio.hpp"
#include "voice/engine/engine_handle.hpp"
#include "voice/links/peer_links.hpp"
#include "voice/records/command.hpp"
#include "voice/records/config.hpp"
#include "voice/records/event.hpp"

namespace zelko::voice::engine {

inline constexpr std::size_t kRuntimeWorkers = 2;

// What the engine thread is started with besides the configuration.
struct EngineSetup {
  // Where links bind their UDP sockets; empty: "0.0.0.0:0" and a usable IPv6 address.
  std::vector<std::string> udp_addresses;
  // The rehearsal knobs of the peer sockets (the process entry's); null: the engine's own.
  std::shared_ptr<sockets::SocketKnobs> knobs;
  // The call's wav-in talker and wav-out mix (the process entry's); null: neither.
  std::shared_ptr<audio::harness::CallFiles> files = nullptr;
};

// Carries out one command on the links; Shutdown never comes here.
boost::asio::awaitable<void> handle_command(PeerLinks& links, CallAudio& audio, EngineCommand command);

// Serves commands and notices until Shutdown or the end of the command channel; then
// closes every link and the audio.
boost::asio::awaitable<void> run_loop(PeerLinks& links, CallAudio& audio, Receiver<EngineCommand>& commands,
                                      NoticeReceiver& notices);

// The body of the engine thread.
EngineBody engine_body(EngineSetup setup = {});

// Starts the engine: the handle's checks, then the thread.
Result<EngineHandle> start_engine(VoiceConfig config, EngineSetup setup = {});

}  // namespace zelko::voice::engine

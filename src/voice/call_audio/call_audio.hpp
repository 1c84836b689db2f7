#pragma once
// The engine's audio control as the run loop talks to it: the device session (owners, open,
// close, retry, switch, settings, debug audio, notes and clips), the supervisor of its open
// pipeline (the 50 ms tick and the audio half of the second) and the links' side of the
// audio. What the supervision finds about the devices, the session reopens.
// Engine thread only.
#include <cstdint>
#include <optional>

#include "base/thread_owner.hpp"
#include "voice/audio_control/audio_owners.hpp"
#include "voice/audio_control/audio_settings.hpp"
#include "voice/audio_control/pipeline_port.hpp"
#include "voice/call_audio/audio_supervisor.hpp"
#include "voice/call_audio/device_session.hpp"
#include "voice/call_audio/link_audio.hpp"
#include "voice/links/engine_notice.hpp"
#include "voice/links/peer_links.hpp"
#include "voice/records/command.hpp"

namespace zelko::voice::engine {

class CallAudio {
 public:
  using ClockFn = DeviceSession::ClockFn;
  CallAudio(
      PeerLinks& links, NoticeSender notices, AudioServices services = real_audio_services(),
      ClockFn clock = [] { return Clock::now(); });
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;

  // The audio and supervision commands; false for a command that is not one of them.
  bool handle_command(EngineCommand& command);
  // The open's, recorder's, note's and clip's notices; false for a notice of the links.
  bool on_notice(EngineNotice& notice) { return session_.on_notice(notice); }
  // The run loop's 50 ms tick.
  void tick_50ms();
  // The audio half of the once-a-second tick, before the links' half.
  void second();
  // The AudioStats snapshot of the open audio, now and without the second's judgement.
  void report_stats();
  // The device session's deadlines; on_deadlines serves every one that has passed.
  std::optional<Instant> next_deadline() const { return session_.next_deadline(); }
  void on_deadlines() { session_.on_deadlines(); }
  // The end of the engine: the devices closed, the recorder told the call ended.
  void shutdown() { session_.shutdown(); }

  bool open() const { return session_.open(); }
  bool opening() const { return session_.opening(); }
  const OwnerFlags& owners() const { return session_.owners(); }
  const AudioSettings& settings() const { return session_.settings(); }
  bool speakers_only() const { return session_.speakers_only(); }
  std::uint32_t failed_opens() const { return session_.failed_opens(); }
  const OpenedAudio* opened() const { return session_.opened(); }

 private:
  // The order is the order of construction: the session, made last, goes first, and it uses
  // all the others until its end.
  AudioServices services_;
  ClockFn clock_;
  LinkAudio link_audio_;
  AudioSupervisor supervisor_;
  DeviceSession session_;
  ThreadOwner owner_;  // the engine thread, bound at the first call
};

}  // namespace zelko::voice::engine

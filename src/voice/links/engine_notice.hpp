#pragma once
// What a friend's peer connection and its remote-track reader tell the engine thread.
// Every notice carries the link generation it belongs to, so the run loop can drop
// notices of a connection that has since been replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "stack/ice_candidate_init.hpp"
#include "stack/states.hpp"
#include "voice/audio_control/notes_clips.hpp"
#include "voice/links/join_timing.hpp"
#include "voice/records/event.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

struct LocalCandidate {
  UserId user;
  std::uint64_t generation = 0;
  stack::RTCIceCandidateInit candidate;
};

struct PeerConnectionState {
  UserId user;
  std::uint64_t generation = 0;
  stack::RTCPeerConnectionState state = stack::RTCPeerConnectionState::New;
};

// Gathered and ice from the connection, first_audio from the remote-track reader.
struct JoinStep {
  UserId user;
  std::uint64_t generation = 0;
  JoinStepKind step = JoinStepKind::Gathered;
};

// A capture the debug-audio recorder cut.
struct DebugCaptureNotice {
  DebugCapture capture;
};

// The voice-note recorder's end and its level while it records.
struct VoiceNoteDone {
  std::uint64_t generation = 0;
  NoteOutcome outcome;
};
struct VoiceNoteLevelNotice {
  std::uint64_t generation = 0;
  float level = 0;
};

// The clip player's end: no error when the clip played out or was stopped.
struct ClipDone {
  std::uint64_t generation = 0;
  std::optional<std::string> error;
};

// The open of the devices that ran on its own thread has ended; its sequence number tells
// it from an earlier open's.
struct AudioOpenDone {
  std::uint64_t sequence = 0;
};

// Every ICE server name has its answer: links built before it take the servers now.
struct ServersResolved {};
using EngineNotice =
    std::variant<LocalCandidate, PeerConnectionState, JoinStep, DebugCaptureNotice, VoiceNoteDone,
                 VoiceNoteLevelNotice, ClipDone, AudioOpenDone, ServersResolved>;
using NoticeSender = Sender<EngineNotice>;
using NoticeReceiver = Receiver<EngineNotice>;

// Sends without waiting; a channel that has ended (the engine is going) drops the notice.
inline void post_notice(NoticeSender& notices, EngineNotice notice) {
  (void)notices.try_send(std::move(notice));
}

}  // namespace zelko::voice::engine

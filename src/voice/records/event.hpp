#pragma once
// EngineEvent: what the engine reports to its owner, 26 kinds in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/client_msg.hpp"
#include "voice/records/config.hpp"
#include "voice/records/ids.hpp"
#include "voice/records/link_state.hpp"
#include "voice/records/stats.hpp"

namespace zelko::voice::engine {

// A recorded voice note: the Ogg Opus file, its waveform and its length.
struct RecordedNote {
  std::vector<std::uint8_t> file;
  std::vector<std::uint8_t> waveform;
  std::uint32_t length_ms = 0;
  bool auto_stopped = false;  // the length limit ended it
};

// One debug capture: the three-channel WAV image, the JSON sidecar and why it was cut.
struct DebugCapture {
  std::vector<std::uint8_t> wav;
  std::vector<std::uint8_t> json;
  CaptureReason reason = CaptureReason::Dev;
};

namespace event {
struct Signal {
  protocol::ClientMsg msg;
};  // "rtc_offer", "rtc_answer" or "rtc_ice", ready to send
struct Link {
  UserId user;
  LinkState state;
};
struct LinkRebuilt {
  UserId user;
  RebuildHow how;
};
struct StreamShare {
  float share;
};
struct UplinkEconomy {
  std::optional<UplinkVerdict> verdict;
};  // present while the economy is on
using AudioStats = engine::AudioStats;
using PeerStats = engine::PeerStats;
struct Speaking {
  std::optional<UserId> user;
  bool speaking;
};  // no user: our own microphone
struct Meter {
  float level_db;  // the microphone level, floored at -90
  float voice;     // voice probability 0..1
  float agc_db;    // the automatic gain's correction
};
struct EchoGuard {
  std::uint32_t lag_ms;
  bool leaking;
};
struct EchoCancel {
  std::optional<std::uint32_t> removed_db;
};
struct VoiceNote {
  std::variant<RecordedNote, std::string> outcome;
};  // the note, or a failure text
struct VoiceNoteLevel {
  float level;
};
struct ClipState {
  std::string id;
  std::optional<std::string> error;
};
struct AudioOpen {
  std::string input;
  std::string output;
};
struct AudioClosed {};
struct AudioFailed {
  std::string message;
};
struct AudioLost {};
struct AudioHint {
  std::optional<AudioHintKind> hint;
};
struct AudioStalled {
  std::string what;
};
struct SpeakersOnly {
  std::optional<std::string> reason;
};  // none: the microphone is back
struct DevicesSwitched {};
struct RelayedFriends {
  std::vector<UserId> friends;
};
struct DebugAudioWritten {
  DebugCapture capture;
};
struct Trouble {
  std::string what;
};
struct VoiceError {
  std::optional<UserId> user;
  std::string message;
};
}  // namespace event

using EngineEvent =
    std::variant<event::Signal, event::Link, event::LinkRebuilt, event::StreamShare, event::UplinkEconomy,
                 event::AudioStats, event::PeerStats, event::Speaking, event::Meter, event::EchoGuard,
                 event::EchoCancel, event::VoiceNote, event::VoiceNoteLevel, event::ClipState,
                 event::AudioOpen, event::AudioClosed, event::AudioFailed, event::AudioLost, event::AudioHint,
                 event::AudioStalled, event::SpeakersOnly, event::DevicesSwitched, event::RelayedFriends,
                 event::DebugAudioWritten, event::Trouble, event::VoiceError>;

}  // namespace zelko::voice::engine

/*
 * Writes the configuration records as debug text and names a capture reason in two forms. The
 * overloads nest: a RecordAction prints its EngineConfig and a VoiceConfig its TurnConfig, so what
 * TurnConfig hides stays hidden in the outer record as well.
 */
#include "voice/records/config.hpp"

#include "base/log.hpp"
#include "voice/records/debug_form.hpp"

namespace zelko::voice::engine {
namespace {

std::string quoted_text(const std::string& text) { return debug::quoted(text); }

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator is not handled here.
std::string_view capture_reason_text(CaptureReason reason) {
  switch (reason) {
    case CaptureReason::Leaking:
      return "leaking";
    case CaptureReason::Unremoved:
      return "unremoved";
    case CaptureReason::HeardEcho:
      return "heard-echo";
    case CaptureReason::FriendHeard:
      return "friend-heard";
    case CaptureReason::CallEnd:
      return "call-end";
    case CaptureReason::Dev:
      return "dev";
  }
  // Reached only by a value that is none of the enumerators; it then reads as Dev.
  return "dev";
}

std::string debug_text(CaptureReason reason) {
  switch (reason) {
    case CaptureReason::Leaking:
      return "Leaking";
    case CaptureReason::Unremoved:
      return "Unremoved";
    case CaptureReason::HeardEcho:
      return "HeardEcho";
    case CaptureReason::FriendHeard:
      return "FriendHeard";
    case CaptureReason::CallEnd:
      return "CallEnd";
    case CaptureReason::Dev:
      return "Dev";
  }
  return "Dev";
}

// The marker is written even for an empty user name or password, so the line does not show whether
// one was set.
std::string debug_text(const TurnConfig& turn) {
  // Username and password make the TURN credential: neither reaches a log line, as with
  // the connection's own RTCIceServer.
  return debug::Record("TurnConfig")
      .field("url", debug::quoted(turn.url))
      .field("username", std::string(log::kRedacted))
      .field("credential", std::string(log::kRedacted))
      .done();
}

std::string debug_text(const VoiceConfig& config) {
  return debug::Record("VoiceConfig")
      .field("stun", debug::list(config.stun, quoted_text))
      .field("turn", debug::optional(config.turn, [](const TurnConfig& t) { return debug_text(t); }))
      .field("force_relay", debug::boolean(config.force_relay))
      .done();
}

// A device that was not chosen reads None, which keeps it apart from an empty name, Some("").
std::string debug_text(const EngineConfig& config) {
  return debug::Record("EngineConfig")
      .field("source", audio::debug_text(config.source))
      .field("input_device", debug::optional(config.input_device, quoted_text))
      .field("output_device", debug::optional(config.output_device, quoted_text))
      .field("pipeline", audio::debug_text(config.pipeline))
      .field("prime_frames", std::to_string(config.prime_frames))
      .done();
}

std::string debug_text(const DebugSettings& settings) {
  return debug::Record("DebugSettings")
      .field("on", debug::boolean(settings.on))
      .field("upload", debug::boolean(settings.upload))
      .field("dir", debug::optional(settings.dir,
                                    [](const std::filesystem::path& p) { return debug::quoted(p.string()); }))
      .done();
}

// Only a start carries data, so get_if answers null for the other two. Whatever is neither start
// nor finish reads "Cancel"; a further alternative would need its own branch.
std::string debug_text(const RecordAction& action) {
  if (const auto* start = std::get_if<RecordStart>(&action))
    return debug::tuple("Start", debug_text(start->config));
  return std::holds_alternative<RecordFinish>(action) ? "Finish" : "Cancel";
}

}  // namespace zelko::voice::engine

/*
 * Turns any engine command into one line of debug text. debug_text visits the variant with Show,
 * which picks a shape for each command: the bare name, Name(value), or Name { field: value } with
 * the fields in a fixed order. Values inside go through the small helpers below or through the
 * debug_text of their own record, so a nested record reads the same here as elsewhere. Nothing is
 * kept between calls.
 */
#include "voice/records/command.hpp"

#include <fmt/format.h>

#include "protocol/debug_text.hpp"
#include "voice/records/debug_form.hpp"

namespace zelko::voice::engine {
namespace {

using debug::Record;
using debug::tuple;

// One spelling per field type for all the overloads below. config is also handed to
// debug::optional by name, which works only while that name stands for a single function: an
// overloaded name could not be deduced as the argument.
std::string id(UserId user) { return protocol::debug_text(user); }
std::string text(const std::string& s) { return debug::quoted(s); }
std::string flag(bool b) { return debug::boolean(b); }
std::string config(const EngineConfig& c) { return debug_text(c); }

// std::visit compiles only when every alternative of EngineCommand has an overload here, so a new
// command needs one too.
struct Show {
  std::string operator()(const command::Start& c) const {
    return Record("Start").field("audio", config(c.audio)).done();
  }
  // A command without data gives its name alone, the same text a Record without fields would end
  // with.
  std::string operator()(const command::Stop&) const { return "Stop"; }
  std::string operator()(const command::SetDebugAudio& c) const {
    return tuple("SetDebugAudio", debug_text(c.settings));
  }
  // The ids are viewed through a span for the length of the call, so the list is not copied to be
  // printed.
  std::string operator()(const command::SetRelayedFriends& c) const {
    return tuple("SetRelayedFriends", protocol::debug_text(std::span<const UserId>(c.friends)));
  }
  // Uses the enumerator's name and not the hyphenated form of capture_reason_text, as in
  // DebugSnapshot(HeardEcho).
  std::string operator()(const command::DebugSnapshot& c) const {
    return tuple("DebugSnapshot", debug_text(c.reason));
  }
  // With no config this reads Monitor(None), which ends monitoring; otherwise the whole record
  // stands inside Some(...).
  std::string operator()(const command::Monitor& c) const {
    return tuple("Monitor", debug::optional(c.config, config));
  }
  std::string operator()(const command::SwitchDevices& c) const {
    return tuple("SwitchDevices", config(c.config));
  }
  std::string operator()(const command::Call& c) const {
    return Record("Call").field("user", id(c.user)).done();
  }
  std::string operator()(const command::RestartIce& c) const {
    return Record("RestartIce").field("user", id(c.user)).done();
  }
  std::string operator()(const command::Answer& c) const {
    return Record("Answer").field("user", id(c.user)).field("sdp", text(c.sdp)).done();
  }
  std::string operator()(const command::RemoteAnswer& c) const {
    return Record("RemoteAnswer").field("user", id(c.user)).field("sdp", text(c.sdp)).done();
  }
  std::string operator()(const command::RemoteIce& c) const {
    return Record("RemoteIce").field("user", id(c.user)).field("candidate", text(c.candidate)).done();
  }
  std::string operator()(const command::Close& c) const {
    return Record("Close").field("user", id(c.user)).done();
  }
  std::string operator()(const command::CloseAll&) const { return "CloseAll"; }
  std::string operator()(const command::SetMuted& c) const { return tuple("SetMuted", flag(c.muted)); }
  std::string operator()(const command::SetDeafened& c) const {
    return tuple("SetDeafened", flag(c.deafened));
  }
  // debug::real keeps a whole number recognisable as a float: a gain of 1 reads SetInputGain(1.0).
  std::string operator()(const command::SetInputGain& c) const {
    return tuple("SetInputGain", debug::real(c.gain));
  }
  std::string operator()(const command::SetOutputGain& c) const {
    return tuple("SetOutputGain", debug::real(c.gain));
  }
  std::string operator()(const command::SetGain& c) const {
    return Record("SetGain").field("user", id(c.user)).field("gain", debug::real(c.gain)).done();
  }
  // The lambda settles which audio::debug_text is meant; that name serves many types and could not
  // be passed bare. An absent preset reads own: None.
  std::string operator()(const command::SetFriendLeveling& c) const {
    return Record("SetFriendLeveling")
        .field("user", id(c.user))
        .field("own", debug::optional(c.own, [](audio::Leveling l) { return audio::debug_text(l); }))
        .done();
  }
  std::string operator()(const command::SetDenoise& c) const { return tuple("SetDenoise", flag(c.on)); }
  std::string operator()(const command::SetNormalize& c) const { return tuple("SetNormalize", flag(c.on)); }
  std::string operator()(const command::SetTuning& c) const {
    return tuple("SetTuning", audio::debug_text(c.tuning));
  }
  std::string operator()(const command::SetGate& c) const {
    return tuple("SetGate", audio::debug_text(c.gate));
  }
  std::string operator()(const command::SetAgc& c) const { return tuple("SetAgc", flag(c.on)); }
  std::string operator()(const command::SetCompressor& c) const {
    return tuple("SetCompressor", audio::debug_text(c.compressor));
  }
  std::string operator()(const command::SetLeveling& c) const {
    return tuple("SetLeveling", audio::debug_text(c.leveling));
  }
  std::string operator()(const command::SetEchoGuard& c) const { return tuple("SetEchoGuard", flag(c.on)); }
  std::string operator()(const command::SetJitter& c) const {
    return tuple("SetJitter", audio::debug_text(c.mode));
  }
  std::string operator()(const command::SetMeter& c) const { return tuple("SetMeter", flag(c.on)); }
  std::string operator()(const command::TestTone&) const { return "TestTone"; }
  std::string operator()(const command::Cue& c) const { return tuple("Cue", audio::debug_text(c.cue)); }
  std::string operator()(const command::Alert& c) const {
    return Record("Alert").field("cue", audio::debug_text(c.cue)).field("config", config(c.config)).done();
  }
  std::string operator()(const command::SetSoundsLevel& c) const {
    return tuple("SetSoundsLevel", debug::real(c.level));
  }
  // The command must be written command::Record, because plain Record in this file is the text
  // builder. The action nests its own form, as in Record(Finish).
  std::string operator()(const command::Record& c) const { return tuple("Record", debug_text(c.action)); }
  // A null bytes pointer is checked before its size is read and prints <0 bytes>, just as an empty
  // file does, so the line cannot tell the two apart.
  std::string operator()(const command::PlayClip& c) const {
    // The clip's bytes are a whole file: only their number belongs in a log line.
    return Record("PlayClip")
        .field("id", text(c.id))
        .field("bytes", fmt::format("<{} bytes>", c.bytes ? c.bytes->size() : 0))
        .field("config", config(c.config))
        .field("from_ms", std::to_string(c.from_ms))
        .done();
  }
  std::string operator()(const command::StopClip&) const { return "StopClip"; }
  // The sender in `done` is left out of the text. It is only seen by reference, so printing the
  // command neither copies nor releases it and the caller's wait for the channel's end is not
  // disturbed.
  std::string operator()(const command::ReportStats&) const { return "ReportStats"; }
  std::string operator()(const command::Shutdown&) const { return "Shutdown"; }
};

}  // namespace

// Show has no state, so a fresh one per call costs nothing. A variant left valueless by a failed
// assignment makes std::visit throw std::bad_variant_access.
std::string debug_text(const EngineCommand& command) { return std::visit(Show{}, command); }

}  // namespace zelko::voice::engine

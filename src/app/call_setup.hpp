#pragma once
// The set-up steps of a run before any network activity: the ICE settings
// check, the wav-in talker, the wav-out file, the command line's network
// impairment and the random drop of incoming datagrams.
#include <functional>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/call_config.hpp"
#include "app/stop_signals.hpp"
#include "audio/harness.hpp"
#include "voice/rehearsal/impairment_spec.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::zelko_call {

// ERROR "ice settings" and false for a --stun or --turn URL the engine cannot use (the error
// names the option and the URL), or for force relay with STUN servers but no TURN server.
bool ice_settings_usable(const Args& args);
enum class WavInOutcome { Ready, Refused, Stopped };
// Reads, decodes and converts the wav-in file, no more of it than the call plays,
// and hands it to the call's files: Refused (after ERROR "--wav-in") when any step
// fails, Stopped when a stop request ended the read. Ready without the option.
WavInOutcome prepare_wav_in(const Args& args, audio::harness::CallFiles& files,
                            std::function<bool()> stop_requested = zelko_call::stop_requested);
// The wav-out path for the friends' mix (the first one set stays).
void set_mix_output(const Args& args, audio::harness::CallFiles& files);
// Installs the net-* impairment into the slot unless ZELKO_NET_IMPAIR is in force;
// returns the one ZELKO_NET_IMPAIR put in force, if any.
std::optional<voice::sockets::ImpairmentSpec> install_net_impairment(const Args& args,
                                                                     voice::sockets::ImpairmentSlot& slot);
// WARN and the peer sockets' random drop rate for --loss.
void apply_loss_option(const Args& args, voice::sockets::SocketKnobs& knobs);

// "loss 5% (bursts of 1), delay 30+0 ms, dup 0%".
std::string display_text(const NetImpairment& n);

}  // namespace zelko::zelko_call

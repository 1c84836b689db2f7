/*
 * Translates parsed arguments into the settings for audio, ICE and impairment, without touching a
 * device or the network. Where options compete, the order of the tests decides which one wins.
 * Numbers outside their range are limited here rather than refused, and NaN is caught separately
 * because comparisons with it are false.
 */
#include "app/call_config.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "voice/links/ice_settings.hpp"

namespace zelko::zelko_call {

namespace {

// NaN counts as the low end: a percentage that is not a number asks for nothing.
float clamp_percent(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 100.0f); }

// The first option present wins: wav_in, tone, talk, echo_back, then the microphone. With both
// tone and talk set, talk is ignored; voiced matters just for talk.
audio::AudioSource source_from_args(const Args& args) {
  using Source = audio::AudioSource;
  if (args.wav_in) return Source{Source::Recorded{}};
  if (args.tone) return Source{Source::Tone{*args.tone}};
  if (args.talk) return args.voiced ? Source{Source::Voice{*args.talk}} : Source{Source::Talk{*args.talk}};
  if (args.echo_back)
    return Source{Source::EchoBack{args.echo_delay, std::fabs(*args.echo_back), args.silent}};
  return Source{Source::Microphone{}};
}

audio::PipelineConfig pipeline_from_args(const Args& args) {
  audio::PipelineConfig p;
  p.denoise = !args.no_denoise;
  p.gate = args.vad ? audio::Gate::vad(0.6f, 30) : audio::Gate::open();
  p.bitrate = 64000;
  p.jitter = args.jitter ? audio::JitterMode::fixed(static_cast<std::size_t>(*args.jitter))
                         : audio::JitterMode::automatic();
  p.normalize = true;
  p.tuning = audio::Tuning{-20.0f, 12.0f, 6.0f, -1.0f, -34.0f, 350.0f};
  p.agc = true;
  p.compressor = audio::Compressor::Light;
  p.leveling = audio::Leveling::Off;
  p.echo_guard = !args.no_echo_guard;
  p.echo_cancel = !args.no_echo_cancel;
  p.force_echo_leak = false;
  return p;
}

}  // namespace

bool NetImpairment::asks_for_something() const {
  return loss_pct > 0 || delay_ms != 0 || jitter_ms != 0 || dup_pct > 0;
}

std::optional<float> output_gain_for(const Args& args) {
  // With echo_back also set, silent does not force zero here: it travels inside the EchoBack
  // source instead, and output_gain still applies.
  if (args.silent && !args.echo_back) return 0.0f;
  if (args.output_gain) {
    const float g = *args.output_gain;
    // A gain of 1.7 becomes 1 and -0.5 becomes 0. NaN needs its own test, since clamp would hand
    // it back.
    return std::isnan(g) ? 0.0f : std::clamp(g, 0.0f, 1.0f);
  }
  return std::nullopt;
}

NetImpairment net_impairment_from_args(const Args& args) {
  NetImpairment n;
  n.loss_pct = clamp_percent(args.net_loss);
  // Lengths below 1 are raised to 1; there is no upper limit.
  n.burst = (std::isnan(args.net_burst) || args.net_burst < 1.0f) ? 1.0f : args.net_burst;
  n.delay_ms = args.net_delay;
  n.jitter_ms = args.net_jitter;
  n.dup_pct = clamp_percent(args.net_dup);
  return n;
}

std::optional<voice::engine::VoiceConfig> ice_overrides(const Args& args) {
  // A user name, password or force_relay alone does not count as an override.
  if (args.stun.empty() && !args.turn) return std::nullopt;
  voice::engine::VoiceConfig config;
  // With just a TURN server given, the default STUN URL is filled in. With just STUN given, turn
  // stays unset and the server's list is not consulted.
  config.stun =
      args.stun.empty() ? std::vector<std::string>{std::string(voice::engine::kDefaultStunUrl)} : args.stun;
  if (args.turn)
    config.turn =
        voice::engine::TurnConfig{*args.turn, args.turn_user.value_or(""), args.turn_pass.value_or("")};
  config.force_relay = args.force_relay;
  return config;
}

voice::engine::VoiceConfig ice_settings(const Args& args, const std::vector<protocol::IceServer>& servers) {
  if (auto overrides = ice_overrides(args)) return std::move(*overrides);
  if (auto from_server = voice::engine::ice_config_from_servers(servers, args.force_relay))
    return std::move(*from_server);
  voice::engine::VoiceConfig config;
  config.stun = {std::string(voice::engine::kDefaultStunUrl)};
  // Each of the three ways out honours force_relay, so the option holds whichever source the
  // servers come from.
  config.force_relay = args.force_relay;
  return config;
}

voice::engine::EngineConfig engine_config_from_args(const Args& args) {
  voice::engine::EngineConfig config;
  config.source = source_from_args(args);
  config.input_device = args.input;
  config.output_device = args.output;
  config.pipeline = pipeline_from_args(args);
  config.prime_frames = 6;
  return config;
}

}  // namespace zelko::zelko_call

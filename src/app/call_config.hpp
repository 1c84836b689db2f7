#pragma once
// Pure functions from the command line to the records the call driver hands on:
// the engine's audio set-up, the ICE settings, the output gain and the
// command line's network impairment.
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/args.hpp"
#include "protocol/records.hpp"
#include "voice/records/config.hpp"

namespace zelko::zelko_call {

// The command line's share of a network impairment.
struct NetImpairment {
  float loss_pct = 0;
  float burst = 1;
  std::uint32_t delay_ms = 0;
  std::uint32_t jitter_ms = 0;
  float dup_pct = 0;

  // A burst length alone asks for nothing.
  bool asks_for_something() const;
  friend bool operator==(const NetImpairment&, const NetImpairment&) = default;
};

// The gain that follows Start, if any: 0 for --silent without --echo-back,
// else --output-gain limited to 0..1.
std::optional<float> output_gain_for(const Args& args);
NetImpairment net_impairment_from_args(const Args& args);
// The ICE settings the command line gives, or none when the server's are to be used.
std::optional<voice::engine::VoiceConfig> ice_overrides(const Args& args);
// The command line's settings, else the "ready" message's servers, else the built-in STUN server.
voice::engine::VoiceConfig ice_settings(const Args& args, const std::vector<protocol::IceServer>& servers);
voice::engine::EngineConfig engine_config_from_args(const Args& args);

}  // namespace zelko::zelko_call

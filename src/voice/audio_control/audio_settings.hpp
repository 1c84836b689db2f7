#pragma once
// What the engine remembers of the audio across device openings, the rule by
// which two set-ups use the same devices, and the names of the audio owners.
#include <map>
#include <optional>
#include <string_view>

#include "audio/config.hpp"
#include "voice/records/config.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

struct AudioSettings {
  std::optional<audio::JitterMode> jitter;  // none: the pipeline's own default
  std::map<UserId, float> peer_gains;
  std::map<UserId, std::optional<audio::Leveling>> friend_leveling;
  audio::Tuning tuning;
  audio::Gate gate = audio::Gate::open();
  float input_gain = 1.0f;
  float output_gain = 1.0f;
  float sounds_level = 1.0f;
  bool muted = false;
  bool deafened = false;
  bool denoise = true;
  bool normalize = true;
  bool agc = true;
  bool echo_guard = true;
  audio::Compressor compressor = audio::Compressor::Light;
  audio::Leveling leveling = audio::Leveling::Off;
};

// The same capture source (with its parameters) and the same device names;
// pipeline settings and prime frames do not count.
bool devices_equal(const EngineConfig& a, const EngineConfig& b);

}  // namespace zelko::voice::engine

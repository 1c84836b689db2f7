#include "voice/audio_settings.hpp"

namespace zelko::voice::engine {

bool devices_equal(const EngineConfig& a, const EngineConfig& b) {
  // Float parameters compare as floats: a NaN tone is never the same source.
  return a.source == b.source && a.input_device == b.input_device && a.output_device == b.output_device;
}

std::string_view owners_name(const AudioOwners& o) {
  if (o.call && o.monitor && o.clip) return "all";
  if (o.call && o.monitor) return "both";
  if (o.call && o.clip) return "call+clip";
  if (o.call) return "call";
  if (o.monitor && o.clip) return "monitor+clip";
  if (o.monitor) return "monitor";
  if (o.clip) return "clip";
  if (o.cue) return "cue";
  return "none";
}

}  // namespace zelko::voice::engine

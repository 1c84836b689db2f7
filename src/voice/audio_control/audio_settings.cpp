#include "voice/audio_control/audio_settings.hpp"

namespace zelko::voice::engine {

bool devices_equal(const EngineConfig& a, const EngineConfig& b) {
  // Float parameters compare as floats: a NaN tone is never the same source.
  return a.source == b.source && a.input_device == b.input_device && a.output_device == b.output_device;
}

}  // namespace zelko::voice::engine

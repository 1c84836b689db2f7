#pragma once
// The length of a received voice message, checked without decoding it.
#include <cstdint>
#include <span>

#include "audio/audio_error.hpp"

namespace zelko::audio::clip {

// Milliseconds (playable samples / 48, saturated at 2^32 - 1), or an error
// whose text begins "cannot play: ".
Result<std::uint32_t> voice_note_length(std::span<const std::uint8_t> message);

}  // namespace zelko::audio::clip

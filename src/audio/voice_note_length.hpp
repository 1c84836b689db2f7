#pragma once
// The length of a received voice message, checked without decoding it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace zelko::audio::clip {

// Milliseconds (playable samples / 48, saturated at 2^32 - 1), or "cannot play: ...".
std::expected<std::uint32_t, std::string> voice_note_length(std::span<const std::uint8_t> message);

}  // namespace zelko::audio::clip

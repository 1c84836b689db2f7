/*
 * Takes a voice message's duration from its parsed container, with the same reader and mono check
 * as decode_voice_note, so both refuse the same messages at that stage. Part milliseconds are
 * dropped: 100 samples give 2.
 */
#include "audio/voice_note_length.hpp"

#include <limits>

#include "audio/ogg_opus.hpp"
#include "audio/voice_note.hpp"

namespace zelko::audio::clip {

Result<std::uint32_t> voice_note_length(std::span<const std::uint8_t> message) {
  auto msg = ogg::read_voice_message(message);
  if (!msg) return std::unexpected(cannot_play(msg.error()));
  if (msg->channels != 1) return std::unexpected(not_mono());
  // samples * 1000 / 48000 without the product that could overflow.
  const std::uint64_t ms = msg->length / 48;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

}  // namespace zelko::audio::clip

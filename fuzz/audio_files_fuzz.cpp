// WAV and Ogg Opus readers on arbitrary bytes: the WAV input is a user file,
// voice messages come from other people.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/ogg_opus.hpp"
#include "audio/voice_note_length.hpp"
#include "audio/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto w = zelko::audio::wav::read(bytes)) {
    std::size_t total = 0;
    for (const auto& c : w->channels) total += c.size();
    if (total > size) __builtin_trap();  // never more samples than bytes
  }
  (void)zelko::audio::wav::load_mono(bytes);
  if (auto m = zelko::audio::ogg::read_voice_message(bytes)) {
    for (const auto& p : m->packets)
      if (p.data() < data || p.data() + p.size() > data + size) __builtin_trap();  // views stay inside
  }
  (void)zelko::audio::clip::voice_note_length(bytes);
  return 0;
}

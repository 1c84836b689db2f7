/*
 * Encodes before touching anything else, so a frame the codec rejects leaves the stream, the
 * sample count and the peaks unchanged.
 */
#include "audio/note_frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/dynamics.hpp"

namespace zelko::audio::clip {

Result<void> encode_note_frame(NoteRecording& note, std::span<const float> frame, const LevelNotice& notice) {
  std::array<std::uint8_t, opus::kMaxPacketBytes> buf{};
  auto len = note.encoder.encode(frame, buf);
  if (!len) return std::unexpected(len.error());
  note.writer.add_packet(std::span(buf.data(), *len), static_cast<std::uint32_t>(opus::kFrameSamples));
  note.samples += opus::kFrameSamples;
  const float peak = dynamics::peak(frame);
  note.peaks.push_back(peak);
  note.running_max = std::max(note.running_max, peak);
  // The number of stored peaks doubles as the five-frame clock, so trimming peaks mid-recording
  // would shift the reports.
  if (note.peaks.size() % 5 == 0) {
    // A peak of 0.5 reports about -6 dB.
    if (notice) notice(20.0f * std::log10(std::max(note.running_max, 1e-6f)));
    note.running_max = 0.0f;
  }
  return {};
}

}  // namespace zelko::audio::clip

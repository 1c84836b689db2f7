/*
 * Encodes 480-sample frames into an in-memory voice note, then checks the reported levels, the
 * sample and peak counts and the finished Ogg file. One NoteRecording carries the state through
 * all fifteen calls, and finishing its writer comes last because that consumes it.
 */
#include "audio/note_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelko::audio::clip {
namespace {

NoteRecording fresh() {
  auto enc = opus::Encoder::create_voice_note(32000).value();
  // The lookahead must be read before enc is moved into the recording.
  const auto skip = static_cast<std::uint16_t>(enc.lookahead());
  return NoteRecording{std::move(enc), ogg::OggOpusWriter::open(11, skip), 0, {}, 0.0f};
}

TEST(NoteFrame, LevelEveryFifthFrameWithASilenceFloor) {
  auto note = fresh();
  std::vector<float> levels;
  const std::vector<float> silence(480, 0.0f);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(encode_note_frame(note, silence, [&](float db) { levels.push_back(db); }));
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_FLOAT_EQ(levels[0], -120.0f);
  std::vector<float> half(480, 0.0f);
  // The peak counts by magnitude: 20 * log10(0.5) = -6.02 dB.
  half[100] = -0.5f;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(encode_note_frame(note, i == 2 ? half : silence, [&](float db) { levels.push_back(db); }));
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_NEAR(levels[2], -6.02f, 0.01f);
  EXPECT_EQ(note.samples, 15u * 480);
  EXPECT_EQ(note.peaks.size(), 15u);
  // The file holds the fifteen packets and their duration.
  const auto file = std::move(note.writer).finish();
  auto msg = ogg::read_voice_message(file);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->packets.size(), 15u);
  EXPECT_EQ(msg->length, 15u * 480);
}

}  // namespace
}  // namespace zelko::audio::clip

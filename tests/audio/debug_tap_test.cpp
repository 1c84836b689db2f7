/*
 * Checks how recorded frames become a WAV image and a JSON sidecar, and how many frames are kept.
 * Records pushed into a history come out oldest first, and both outputs take the number of newest
 * records to write. Tests fill the records with recognisable numbers and then look for those at
 * computed byte offsets or in the text. The ring that carries records between two ends is tested
 * separately, for its capacity.
 */
#include "audio/debug_tap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zelko::audio {
namespace {

using debugtap::TapRecord;

// Reads four bytes, lowest first, as WAV stores them. The top byte is widened to unsigned before
// the shift, because shifting a value of 128 or more by 24 would overflow a signed int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t s16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

// Gives the three channels different values derived from one id, so a swapped channel or a
// misplaced record is noticed. `lag` is 8 bits wide, so ids above 255 would wrap there.
TapRecord marked(int id) {
  TapRecord r;
  r.mic.fill(static_cast<std::int16_t>(id));
  r.ref.fill(static_cast<std::int16_t>(-id));
  r.out.fill(static_cast<std::int16_t>(id * 2));
  r.lag = static_cast<std::uint8_t>(id);
  return r;
}

TEST(DebugTap, SampleConversion) {
  EXPECT_EQ(debugtap::to_pcm16(1.5f), 32767);
  // The scale is 32767 on both sides, so full negative input gives -32767, and infinity is clamped
  // to the same value. NaN becomes 0.
  EXPECT_EQ(debugtap::to_pcm16(-1.0f), -32767);
  EXPECT_EQ(debugtap::to_pcm16(0.5f), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(debugtap::to_pcm16(-0.5f), -16384);
  EXPECT_EQ(debugtap::to_pcm16(std::nanf("")), 0);
  EXPECT_EQ(debugtap::to_pcm16(-INFINITY), -32767);
}

TEST(DebugTap, WavImageOfOneRecord) {
  debugtap::TapHistory h;
  TapRecord r = marked(7);
  // Samples in a record are already 16-bit, so the lowest value must pass through unchanged even
  // though the conversion above doesn't produce it here.
  r.mic[1] = -32768;
  h.push(r);
  const auto wav = debugtap::wav_bytes(h, h.count());
  // A 44-byte header, then 480 samples * 3 channels * 2 bytes = 2880 for one 10 ms record.
  ASSERT_EQ(wav.size(), 44u + 2880u);
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own first 8 bytes, so it is the data plus 36 and not plus 44.
  EXPECT_EQ(u32_at(wav, 4), 2880u + 36u);
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(wav[20] | wav[21] << 8, 1);
  EXPECT_EQ(wav[22] | wav[23] << 8, 3);
  EXPECT_EQ(u32_at(wav, 24), 48000u);
  // Bytes per second: 48000 * 3 channels * 2 bytes. The block size checked next is 3 * 2 = 6.
  EXPECT_EQ(u32_at(wav, 28), 288000u);
  EXPECT_EQ(wav[32] | wav[33] << 8, 6);
  EXPECT_EQ(wav[34] | wav[35] << 8, 16);
  EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(wav, 40), 2880u);
  // Interleaved microphone, reference, canceller output.
  EXPECT_EQ(s16_at(wav, 44), 7);
  EXPECT_EQ(s16_at(wav, 46), -7);
  EXPECT_EQ(s16_at(wav, 48), 14);
  // Offset 50 is 44 + 6, the microphone sample of the second block.
  EXPECT_EQ(s16_at(wav, 50), -32768);
  const auto json = debugtap::sidecar_json({"leaking", std::nullopt, std::nullopt}, h, 1);
  EXPECT_NE(json.find("\"lag\":[7]"), std::string::npos);
}

TEST(DebugTap, HistoryKeepsTheNewestOldestFirst) {
  debugtap::TapHistory h;
  for (int i = 0; i < 5; ++i) h.push(marked(i));
  EXPECT_EQ(h.count(), 5u);
  auto wav = debugtap::wav_bytes(h, 5);
  ASSERT_EQ(wav.size(), 44u + 5 * 2880u);
  // Records are 2880 bytes apart, so this reads the first microphone sample of each one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s16_at(wav, 44 + i * 2880), i);
  // The newest three only.
  wav = debugtap::wav_bytes(h, 3);
  EXPECT_EQ(s16_at(wav, 44), 2);

  // Ids run up to 2002, making 2003 pushes against a limit of 2000, so the three oldest are lost.
  // The remainder by 250 keeps an id within the 8-bit `lag`.
  for (int i = 5; i < 2003; ++i) h.push(marked(i % 250));
  EXPECT_EQ(h.count(), 2000u);
  wav = debugtap::wav_bytes(h, 2000);
  ASSERT_EQ(wav.size(), 44u + 5760000u);
  EXPECT_EQ(u32_at(wav, 40), 5760000u);
  EXPECT_EQ(s16_at(wav, 44), 3);  // records 0..2 overwritten
  EXPECT_EQ(s16_at(wav, 44 + 1999 * 2880), 2002 % 250);
  // Asking for 5000 records gives the 2000 that exist, and 2000 * 10 ms is 20 s.
  const auto pair = debugtap::capture_pair({"on-request", "Mic", "Speakers"}, h, 5000);
  EXPECT_FLOAT_EQ(pair.seconds, 20.0f);
  EXPECT_EQ(pair.wav.size(), wav.size());
}

// The sidecar is one JSON object: "meta" (version, reason, devices, the three
// channel names), "frame_ms", and under "numbers" one array per figure with a
// value per frame, oldest first.
TEST(DebugTap, SidecarHoldsMetaAndOneArrayPerFigure) {
  debugtap::TapHistory h;
  TapRecord a, b;
  // Nearly all figures are set in both records, with several differing so that the order shows.
  // `moving`, `muted` and `unremoved` keep their default of false.
  a.lag = b.lag = 12;
  a.r = 0.91f, b.r = 0.9f;
  b.ducking = true;
  a.leaking = b.leaking = a.cancelling = b.cancelling = a.far = b.far = true;
  a.erle_db = 4.5f, b.erle_db = 5.0f;
  a.bulk = b.bulk = 11;
  a.mic_db = -31.2f, b.mic_db = -30.8f;
  a.ref_db = -18.0f, b.ref_db = -18.4f;
  a.out_db = -35.1f, b.out_db = -36.0f;
  h.push(a);
  h.push(b);
  EXPECT_EQ(debugtap::sidecar_json({"leaking", std::nullopt, std::nullopt}, h, 2),
            R"({"meta":{"version":"0.108.0","reason":"leaking","input":null,"output":null,)"
            R"("channels":["microphone","reference","canceller output"]},"frame_ms":10,"numbers":{)"
            R"("lag":[12,12],"r":[0.91,0.9],"moving":[false,false],"leaking":[true,true],)"
            R"("ducking":[false,true],"cancelling":[true,true],"erle_db":[4.5,5.0],"bulk":[11,11],)"
            R"("far":[true,true],"mic_db":[-31.2,-30.8],"ref_db":[-18.0,-18.4],"out_db":[-35.1,-36.0],)"
            R"("muted":[false,false],"unremoved":[false,false]}})");
}

TEST(DebugTap, SidecarRoundingAndNonFiniteValues) {
  debugtap::TapHistory h;
  TapRecord r;
  // 0.125 is exact in binary, so it is a true tie at two decimals and shows the rounding
  // direction: away from zero, to 0.13 and -0.13. The decibel figure 12.25 is a tie at one decimal
  // and becomes 12.3.
  r.r = 0.125f;
  h.push(r);
  r.r = -0.125f;
  r.mic_db = -INFINITY;
  r.erle_db = 12.25f;
  h.push(r);
  // The same record is reused, so values set earlier carry over. That is why `mic_db` is null
  // twice and `erle_db` repeats 12.3 in the third place.
  r.r = std::numeric_limits<float>::quiet_NaN();
  h.push(r);
  const auto json = debugtap::sidecar_json({"heard-echo", "Mic \"1\"", std::nullopt}, h, 3);
  EXPECT_NE(json.find(R"("r":[0.13,-0.13,null])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("mic_db":[0.0,null,null])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("erle_db":[0.0,12.3,12.3])"), std::string::npos) << json;
  // Quotes in a device name must be escaped to keep the JSON valid, and a missing name is written
  // as null, not as an empty string.
  EXPECT_NE(json.find(R"("input":"Mic \"1\"","output":null)"), std::string::npos) << json;
}

TEST(DebugTap, RingHoldsTwoSecondsAndRefusesMore) {
  auto [tx, rx] = debugtap::make_tap_ring();
  // 200 records of 10 ms each are two seconds.
  EXPECT_EQ(tx.capacity(), 200u);
  TapRecord r;
  int pushed = 0;
  while (tx.push(r)) ++pushed;
  EXPECT_EQ(pushed, 200);
  // A full ring refuses the new record instead of overwriting the oldest, unlike the history.
  // Taking one record out makes room for the next push.
  EXPECT_TRUE(rx.pop(r));
  EXPECT_TRUE(tx.push(r));
}

}  // namespace
}  // namespace zelko::audio

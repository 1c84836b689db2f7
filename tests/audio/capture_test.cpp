/*
 * Feeds the capture processor one frame at a time and checks what it sends, counts and removes. A
 * tick hands over the far end first and the microphone second, then returns the packet's sequence
 * number or -1 when nothing was sent. The remaining results are read from the statistics object
 * shared with the processor, and from its detector and canceller. Inputs are generated from fixed
 * seeds, and the processor keeps state between ticks, so the order of frames within a test
 * matters.
 */
#include "audio/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "synthetic_room.hpp"

namespace zelko::audio {
namespace {

using capture::CaptureProcessor;
using testing::kFrame;

// Owns one processor and the statistics it writes to. `stats` must be declared before `cp`,
// because the constructor passes it to `make` while `cp` is being initialised.
struct Chain {
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  CaptureProcessor cp;
  std::uint16_t withheld = 0;  // the last packet's count of frames not sent by choice

  explicit Chain(const PipelineConfig& config) : cp(make(config, stats)) {}
  static CaptureProcessor make(const PipelineConfig& config, std::shared_ptr<PipelineStats> stats) {
    auto r = CaptureProcessor::create(config, std::move(stats));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // One tick: the far end, then the microphone; the packet's sequence or -1.
  int tick(std::span<const float> far, std::span<const float> mic) {
    // The far end goes in first so that the processor already has the reference when it handles
    // the microphone frame of the same tick.
    cp.push_far_end(far);
    auto r = cp.process(mic);
    EXPECT_TRUE(r.has_value());
    // Updated only when a packet comes out; after a frame that was not sent it still holds the
    // previous packet's value.
    if (r && *r) withheld = (*r)->withheld;
    return r && *r ? (*r)->sequence : -1;
  }
};

// Switches off the stages that reshape the level or the noise. Echo handling keeps its defaults,
// so tests of it can start from here as well.
PipelineConfig plain() {
  PipelineConfig c;
  c.denoise = false;
  c.agc = false;
  c.compressor = Compressor::Off;
  return c;
}

const std::vector<float> kSilence(kFrame, 0.0f);

TEST(CaptureChain, CountsSilenceAndClippingAndStaysFinite) {
  Chain ch(PipelineConfig{});
  EXPECT_GE(ch.tick(kSilence, kSilence), 0);
  EXPECT_EQ(ch.stats->silent_frames.load(), 1u);
  const std::vector<float> loud(kFrame, 0.999f);
  ch.tick(kSilence, loud);
  EXPECT_EQ(ch.stats->clipped_samples.load(), 480u);
  std::vector<float> bad(kFrame, std::numeric_limits<float>::quiet_NaN());
  // Mixes both infinities in among the NaNs, on the far end as well as the microphone.
  bad[3] = INFINITY;
  bad[4] = -INFINITY;
  ch.tick(bad, bad);  // counts as silence
  EXPECT_EQ(ch.stats->silent_frames.load(), 2u);
  // A non-finite value that had entered a filter or a smoothed level would persist through these
  // quiet frames. A peak of exactly zero afterwards shows that none did.
  for (int i = 0; i < 50; ++i) ch.tick(kSilence, kSilence);
  EXPECT_TRUE(std::isfinite(ch.stats->capture_peak.load()));
  EXPECT_EQ(ch.stats->capture_peak.load(), 0.0f);
  EXPECT_GT(ch.stats->bytes_encoded.load(), 0u);
}

TEST(CaptureChain, MutedFramesLeaveGapsInTheSequence) {
  Chain ch(plain());
  const auto tone = testing::white_noise(0.1, 1, -30.0);
  const std::span mic(tone.data(), kFrame);
  const int first = ch.tick(kSilence, mic);
  ch.cp.set_muted(true);
  EXPECT_EQ(ch.tick(kSilence, mic), -1);
  ch.cp.set_muted(false);
  // A muted frame still uses up a number: if the first packet is 0, the muted frame takes 1 and
  // the next packet is 2.
  EXPECT_EQ(ch.tick(kSilence, mic), first + 2);
  EXPECT_EQ(ch.stats->muted_frames.load(), 1u);
  EXPECT_EQ(ch.withheld, 1) << "the next packet tells the send thread we chose that frame's silence";
}

TEST(CaptureChain, VoiceGateHoldsForItsHangover) {
  PipelineConfig c = plain();
  c.denoise = true;
  c.gate = Gate::vad(0.5f, 3);
  Chain ch(c);
  // Noise to learn, then talk, then silence.
  auto noise = testing::white_noise(3.0, 2, -55.0);
  auto talk = testing::speech_like(3.0, 3, 150.0, -22.0);
  for (std::size_t i = 0; i < talk.size(); ++i) {
    // Leaves talk between 1.5 s and 2.5 s, which is frames 150 to 249. The noise before it gives
    // the denoiser something to learn from.
    if (i < testing::samples_of(1.5) || i >= testing::samples_of(2.5)) talk[i] = 0.0f;
  }
  const auto mic = testing::mix(noise, talk);
  std::vector<int> sent;
  std::vector<float> prob;
  std::uint16_t unsent_so_far = 0;
  for (std::size_t f = 0; f < mic.size() / kFrame; ++f) {
    sent.push_back(ch.tick(kSilence, std::span(mic).subspan(f * kFrame, kFrame)));
    prob.push_back(ch.stats->voice_probability.load());
    if (sent.back() < 0) {
      ++unsent_so_far;
    } else {
      // `withheld` is a running total, not the length of the latest gap, so it is compared with
      // all the unsent frames so far.
      ASSERT_EQ(ch.withheld, unsent_so_far) << "frame " << f << ": the gate's silence is marked";
    }
  }
  std::size_t last_voice = 0;
  // Starts at frame 150, where the talk begins, so a false detection in the learning phase can't
  // be taken for the last voice.
  for (std::size_t f = 150; f < prob.size(); ++f) {
    if (prob[f] >= 0.5f) last_voice = f;
  }
  ASSERT_GT(last_voice, 150u);
  ASSERT_LT(last_voice + 4, sent.size());
  EXPECT_GE(sent[last_voice], 0);
  for (std::size_t k = 1; k <= 3; ++k) EXPECT_GE(sent[last_voice + k], 0) << k;
  // With a hangover of 3, the three frames after the last voiced one are still sent and the fourth
  // is the first to be withheld.
  EXPECT_EQ(sent[last_voice + 4], -1);
  std::uint64_t unsent = 0;
  for (int s : sent) unsent += s < 0;
  EXPECT_EQ(ch.stats->muted_frames.load(), unsent);
}

TEST(CaptureChain, DucksWhileOnlyEchoIsHeard) {
  PipelineConfig c = plain();
  // Forces the leak verdict, so ducking can be tested with a silent far end and no real echo.
  c.force_echo_leak = true;
  Chain ch(c);
  const auto mic = testing::white_noise(0.5, 4, -30.0);
  auto frame = [&](int f) { return std::span(mic).subspan(f * kFrame, kFrame); };
  ch.tick(kSilence, frame(0));
  EXPECT_FLOAT_EQ(ch.cp.duck_db(), -10.0f);
  ch.tick(kSilence, frame(1));
  EXPECT_FLOAT_EQ(ch.cp.duck_db(), -20.0f);
  EXPECT_EQ(ch.stats->echo_lag_ms.load(), 60u);
  EXPECT_EQ(ch.stats->leaking.load(), 1);
  ch.cp.set_echo_guard(false);
  for (int f = 2; f < 9; ++f) ch.tick(kSilence, frame(f));
  // Ducking goes down 10 dB a frame but comes back 2.5 dB a frame: seven frames lift -20 to -2.5,
  // and the eighth reaches 0.
  EXPECT_FLOAT_EQ(ch.cp.duck_db(), -2.5f);
  ch.tick(kSilence, frame(9));
  EXPECT_FLOAT_EQ(ch.cp.duck_db(), 0.0f);
}

// Far frames of white noise stepping between -50 and -20 dB; the microphone
// hears them `delay` frames later.
int bulk_lag_after_lock(int delay) {
  Chain ch(plain());
  std::mt19937 rng(5);
  std::vector<std::vector<float>> far;
  for (int f = 0; f < 400; ++f) far.push_back(testing::white_noise(0.01, rng(), rng() % 2 ? -20.0 : -50.0));
  for (int f = 0; f < 400; ++f) {
    // Stays silent for the first `delay` frames, when the far frame to be echoed doesn't exist
    // yet.
    std::vector<float> mic(kFrame, 0.0f);
    if (f >= delay) {
      for (std::size_t i = 0; i < kFrame; ++i) mic[i] = 0.3f * far[f - delay][i];
    }
    ch.tick(far[f], mic);
    // Stops at the first lock on the right lag, so the canceller is read just after the move. A
    // lock on another lag keeps the loop going, for 400 frames (4 s) at most.
    if (ch.cp.detector().locked() && ch.cp.detector().locked_lag() == delay) break;
  }
  EXPECT_TRUE(ch.cp.detector().locked());
  EXPECT_EQ(ch.cp.detector().locked_lag(), delay);
  return ch.cp.canceller().lag();
}

TEST(CaptureChain, MovesTheBulkLagOnlyWhenTheEchoIsOutOfReach) {
  // An echo 30 frames late moves the bulk lag to 20, leaving 10 frames for the canceller to cover.
  // At 20 frames late the lag stays at 0.
  EXPECT_EQ(bulk_lag_after_lock(30), 20);
  EXPECT_EQ(bulk_lag_after_lock(20), 0);
}

struct RoomRun {
  float erle_db;
  bool unremoved;
  bool leaking_seen;
};

// Seven seconds of far-end talk in bursts through a room with a 120 ms delay.
RoomRun run_room(bool cancel) {
  PipelineConfig c;
  c.echo_cancel = cancel;
  Chain ch(c);
  auto far = testing::speech_like(7.0, 61, 120.0, -18.0);
  testing::gate_bursts(far, 300, 200);
  const auto mic =
      testing::mix(testing::Room::make(120, 60, -10, 62).apply(far), testing::white_noise(7.0, 63, -70));
  bool leaking = false;
  for (std::size_t f = 0; f < far.size() / kFrame; ++f) {
    ch.tick(std::span(far).subspan(f * kFrame, kFrame), std::span(mic).subspan(f * kFrame, kFrame));
    // Latches the flag, since it may clear again before the run ends. The other two results are
    // the values after the last frame.
    leaking = leaking || ch.stats->leaking.load() != 0;
  }
  return {ch.stats->erle_db.load(), ch.stats->unremoved.load() != 0, leaking};
}

TEST(CaptureChain, ReportsEchoRemovedOrNot) {
  const RoomRun on = run_room(true);
  const RoomRun off = run_room(false);
  std::printf(
      "capture chain in a 120 ms room: enhancement %.1f dB, unremoved %d; without the canceller: "
      "unremoved %d\n",
      on.erle_db, on.unremoved, off.unremoved);
  // Both runs use the same seeds and so the same sound; the canceller is the one difference
  // between them.
  EXPECT_GE(on.erle_db, 10.0f);
  EXPECT_FALSE(on.unremoved);
  EXPECT_TRUE(off.leaking_seen);
  EXPECT_TRUE(off.unremoved);
  EXPECT_EQ(off.erle_db, 0.0f);
}

TEST(CaptureChain, BadEncoderSettingsKeepEncoding) {
  Chain ch(plain());
  ch.cp.set_bitrate(0);
  ch.cp.set_expected_loss(250);
  // Out-of-range settings on a running processor must not stop it from producing packets, whereas
  // creating one with a zero bitrate fails.
  EXPECT_GE(ch.tick(kSilence, kSilence), 0);
  PipelineConfig bad = plain();
  bad.bitrate = 0;
  auto r = CaptureProcessor::create(bad, std::make_shared<PipelineStats>());
  ASSERT_FALSE(r.has_value());
}

}  // namespace
}  // namespace zelko::audio

#include "audio/mixer.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/cues.hpp"

namespace zelko::audio::mixer {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> tone_frame(int index, double hz = 300, double amp = 0.3) {
  std::vector<float> f(kFrame);
  for (std::size_t n = 0; n < kFrame; ++n)
    f[n] = static_cast<float>(amp *
                              std::sin(2 * kPi * hz * (static_cast<double>(index) * kFrame + n) / 48000.0));
  return f;
}

struct ReceiveMixerTest : ::testing::Test {
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  ReceiveMixer mixer{stats, Tuning{}, true, Leveling::Off};
  opus::Encoder enc = opus::Encoder::create(64000).value();
  std::array<float, kFrame> out{};

  // Adds a friend; returns the producer end of its ring.
  packet::PacketProducer add(std::int64_t key, std::shared_ptr<FriendAudioStats> fs = nullptr) {
    auto [prod, cons] = packet::make_packet_ring();
    mixer.add_friend(
        FriendReceiver::create(std::move(cons), JitterMode::automatic(), fs, FriendKey{key}).value());
    return std::move(prod);
  }
  packet::AudioPacket encoded(std::uint16_t seq) {
    std::array<std::uint8_t, 512> buf{};
    const auto len = enc.encode(tone_frame(seq), buf).value();
    return packet::AudioPacket::make(seq, std::span(buf.data(), len));
  }
  float run(int ticks) {
    float p = 0;
    for (int i = 0; i < ticks; ++i) {
      mixer.mix(out);
      p = std::max(p, dynamics::peak(out));
    }
    return p;
  }
};

TEST_F(ReceiveMixerTest, NoFriendsIsExactSilence) {
  run(10);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(stats->output_peak.load(), 0.0f);
  EXPECT_EQ(stats->peers.load(), 0u);
}

TEST_F(ReceiveMixerTest, FriendsPacketsAreDecodedAndMixed) {
  auto fs = std::make_shared<FriendAudioStats>();
  auto ring = add(7, fs);
  EXPECT_EQ(stats->peers.load(), 1u);
  float peak = 0;
  for (std::uint16_t s = 0; s < 100; ++s) {
    ASSERT_TRUE(ring.push(encoded(s)));
    peak = std::max(peak, run(1));
  }
  EXPECT_GT(peak, 0.15f);
  EXPECT_GE(fs->decoded.load(), 98u);
  EXPECT_EQ(fs->concealed.load(), 0u);
  EXPECT_EQ(fs->target.load(), 2u);
  EXPECT_GT(fs->level.load(), 0.1f);
  // Replacing the friend keeps one receiver.
  add(7);
  EXPECT_EQ(mixer.friend_count(), 1u);
  mixer.remove_friend(FriendKey{7});
  mixer.remove_friend(FriendKey{99});
  EXPECT_EQ(stats->peers.load(), 0u);
}

TEST_F(ReceiveMixerTest, BadPacketsAreConcealedAndTheMixGoesOn) {
  auto fs = std::make_shared<FriendAudioStats>();
  auto ring = add(3, fs);
  // A 20 ms packet from another client and a malformed one, between good ones.
  std::array<std::uint8_t, 512> buf{};
  OpusEncoder* raw = nullptr;
  int err = 0;
  raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<float> twenty(960, 0.1f);
  const int len20 = opus_encode_float(raw, twenty.data(), 960, buf.data(), 512);
  opus_encoder_destroy(raw);
  ASSERT_GT(len20, 0);
  const std::uint8_t broken[2] = {0x03, 0x00};
  for (std::uint16_t s = 0; s < 60; ++s) {
    if (s == 20)
      ring.push(packet::AudioPacket::make(s, std::span(buf.data(), static_cast<std::size_t>(len20))));
    else if (s == 30)
      ring.push(packet::AudioPacket::make(s, broken));
    else
      ring.push(encoded(s));
    run(1);
  }
  EXPECT_EQ(fs->decode_errors.load(), 2u);
  EXPECT_GE(fs->decoded.load(), 57u);
  EXPECT_GT(fs->level.load(), 0.1f);
  for (float x : out) EXPECT_TRUE(std::isfinite(x));
}

TEST_F(ReceiveMixerTest, DeafenedMutesFriendsButNotMessageCueClipsOrTestTone) {
  auto ring = add(1);
  mixer.set_deafened(true);
  for (std::uint16_t s = 0; s < 20; ++s) {
    ring.push(encoded(s));
    run(1);
  }
  for (float x : out) EXPECT_EQ(x, 0.0f);
  mixer.cue(SoundCue::Muted);  // ignored while deafened
  EXPECT_EQ(run(1), 0.0f);
  mixer.cue(SoundCue::Message);
  EXPECT_GT(run(5), 0.01f);
  run(20);
  mixer.start_test_tone();
  EXPECT_NEAR(run(1), 0.1f, 0.01f);  // the limiter delays the first 48 samples
  EXPECT_NEAR(run(59), 0.1f, 0.001f);
  EXPECT_LT(run(2), 0.1f);
  EXPECT_EQ(run(1), 0.0f);
  auto [clip_in, clip_out] = make_ring<float>(4800);
  mixer.set_clip_ring(std::move(clip_out));
  const std::vector<float> clip(480, 0.25f);
  clip_in.push_slice(clip);
  run(2);
  EXPECT_NEAR(dynamics::peak(out), 0.25f, 1e-6);
}

TEST_F(ReceiveMixerTest, CuesFollowTheirTableAndTheSoundsLevel) {
  EXPECT_EQ(cues::length_ms(SoundCue::Joined), 300u);
  EXPECT_EQ(cues::length_ms(SoundCue::FriendJoined), 220u);
  EXPECT_EQ(cues::length_ms(SoundCue::Muted), 90u);
  EXPECT_EQ(cues::length_ms(SoundCue::PttOn), 30u);
  EXPECT_EQ(cues::length_ms(SoundCue::Message), 160u);
  EXPECT_EQ(cues::length_ms(SoundCue::Disconnected), 300u);
  EXPECT_EQ(cues::length_ms(SoundCue::LinkUp), 105u);
  EXPECT_EQ(cues::length_ms(SoundCue::LinkLost), 120u);
  mixer.cue(SoundCue::Joined);
  int frames_with_sound = 0;
  for (int i = 0; i < 40; ++i)
    if (run(1) > 0) ++frames_with_sound;
  EXPECT_EQ(frames_with_sound, 31);  // 30 frames plus the limiter's 1 ms tail
  mixer.set_sounds_level(0.0f);
  mixer.cue(SoundCue::Joined);
  EXPECT_EQ(run(40), 0.0f);
  mixer.set_sounds_level(std::numeric_limits<float>::quiet_NaN());
  mixer.cue(SoundCue::Joined);
  EXPECT_EQ(run(40), 0.0f);
  mixer.set_sounds_level(1.0f);
  mixer.cue(SoundCue::PttOn);
  const float ptt = run(1);
  EXPECT_GT(ptt, 0.0f);
  EXPECT_LT(ptt, 0.5f * 0.125f + 1e-3f);
}

TEST_F(ReceiveMixerTest, GainsClampAndANaNGainKeepsTheCurrentOne) {
  auto ring = add(5);
  mixer.set_friend_gain(FriendKey{5}, 2.0f);
  mixer.set_friend_gain(FriendKey{5}, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(mixer.find(FriendKey{5})->gain(), 2.0f);
  mixer.set_friend_gain(FriendKey{5}, 10.0f);
  EXPECT_EQ(mixer.find(FriendKey{5})->gain(), 4.0f);
  mixer.set_friend_gain(FriendKey{6}, 1.0f);  // unknown: nothing
  mixer.set_output_gain(3.0f);
  mixer.set_output_gain(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(mixer.output_gain(), 3.0f);
  mixer.set_output_gain(-1.0f);
  EXPECT_EQ(mixer.output_gain(), 0.0f);
  mixer.set_output_gain(1.0f);
  // The output limiter holds a loud friend under the ceiling.
  mixer.set_friend_gain(FriendKey{5}, 4.0f);
  float peak = 0;
  for (std::uint16_t s = 0; s < 50; ++s) {
    ring.push(encoded(s));
    peak = std::max(peak, run(1));
  }
  EXPECT_GT(peak, 0.8f);
  EXPECT_LE(peak, 0.8913f);
}

TEST_F(ReceiveMixerTest, MixTapGetsTheFriendsMixBeforeDeafening) {
  auto [tap_in, tap_out] = make_ring<float>(960);
  mixer.set_mix_ring(std::move(tap_in));
  auto ring = add(2);
  mixer.set_deafened(true);
  for (std::uint16_t s = 0; s < 10; ++s) {
    ring.push(encoded(s));
    run(1);
  }
  std::vector<float> got(960);
  EXPECT_EQ(tap_out.pop_slice(got), 960u);  // the rest did not fit
  EXPECT_GT(dynamics::peak(got), 0.0f);
}

}  // namespace
}  // namespace zelko::audio::mixer

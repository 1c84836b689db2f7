/*
 * Feeds Opus packets through per-friend packet rings into a ReceiveMixer, calls mix once per 10 ms
 * tick, and checks both the samples that come out and the counters that friends and pipeline share
 * with the test. Most tests push one packet and then mix one tick, so the jitter buffer sees a
 * steady stream unless a packet is dropped or damaged on purpose. The encoders keep state from
 * frame to frame, so packets are encoded in sequence order. The first part shares a fixture with
 * normalizing on and leveling off; the leveling tests at the end build their own mixers because
 * they vary those two settings.
 */
#include "audio/mixer.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "audio/cues.hpp"

namespace zelko::audio::mixer {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The phase comes from the absolute sample position, so consecutive indexes join without a click.
// At the default 300 Hz a 480-sample frame holds exactly three periods, and each frame starts at
// phase zero.
std::vector<float> tone_frame(int index, double hz = 300, double amp = 0.3) {
  std::vector<float> f(kFrame);
  for (std::size_t n = 0; n < kFrame; ++n)
    f[n] = static_cast<float>(amp *
                              std::sin(2 * kPi * hz * (static_cast<double>(index) * kFrame + n) / 48000.0));
  return f;
}

// The members are built in declaration order, and mixer takes stats, so stats has to stay above
// it. The single encoder serves every friend a test adds.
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
    // A structured binding is not moved implicitly on return, so the std::move has to be spelled
    // out.
    return std::move(prod);
  }
  // The number picks the stretch of tone as well as the packet's place in the stream. Skipping a
  // number therefore leaves a real gap in the signal.
  packet::AudioPacket encoded(std::uint16_t seq) {
    std::array<std::uint8_t, 512> buf{};
    const auto len = enc.encode(tone_frame(seq), buf).value();
    return packet::AudioPacket::make(seq, std::span(buf.data(), len));
  }
  // Returns the loudest peak of all the ticks it ran, while out keeps only the last tick. Checks
  // on out after a longer run say nothing about the earlier ticks.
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
  // The bound leaves two of the 100 packets for what may still wait in the jitter buffer when the
  // loop ends.
  EXPECT_GE(fs->decoded.load(), 98u);
  EXPECT_EQ(fs->concealed.load(), 0u);
  EXPECT_EQ(fs->target.load(), 2u);
  EXPECT_GT(fs->level.load(), 0.1f);
  // Replacing the friend keeps one receiver.
  add(7);
  EXPECT_EQ(mixer.friend_count(), 1u);
  mixer.remove_friend(FriendKey{7});
  // Removing a key that was never added must do nothing; the count reaches zero from the removal
  // of friend 7 alone.
  mixer.remove_friend(FriendKey{99});
  EXPECT_EQ(stats->peers.load(), 0u);
}

TEST_F(ReceiveMixerTest, BadPacketsAreConcealedAndTheMixGoesOn) {
  auto fs = std::make_shared<FriendAudioStats>();
  auto ring = add(3, fs);
  // A malformed packet between good ones, and a 20 ms one numbered as if it
  // were 10 ms: it decodes whole and the packet it overlaps is dropped.
  std::array<std::uint8_t, 512> buf{};
  OpusEncoder* raw = nullptr;
  int err = 0;
  // A separate encoder makes the 960-sample (20 ms) packet, so the odd frame length does not
  // disturb the state of the fixture's encoder.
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
  // Only packet 30 may count as an error; the overlong packet 20 decodes normally.
  EXPECT_EQ(fs->decode_errors.load(), 1u);
  // Of 60 packets, 30 is broken and 21 is dropped for the overlap, which leaves 58. The bound
  // allows one more to be still queued at the end.
  EXPECT_GE(fs->decoded.load(), 57u);
  EXPECT_GT(fs->level.load(), 0.1f);
  for (float x : out) EXPECT_TRUE(std::isfinite(x));
}

// Frames missing in a friend's speech: lost packets while the friend talks count,
// whether concealed or rebuilt from the next packet; lost packets in near silence do
// not, nor does the end of a stream that stops while the friend talks.
struct MissingInSpeechCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  double amp;          // of the friend's tone
  bool stops_talking;  // the stream ends in speech, 60 frames before the run ends
  // True when every dropped packet must be counted, false when none may be.
  bool counts_all_lost;
};

class MissingInSpeech : public ReceiveMixerTest, public ::testing::WithParamInterface<MissingInSpeechCase> {};

TEST_P(MissingInSpeech, CountsLostFramesOnlyWhileTheFriendTalks) {
  const auto& c = GetParam();
  auto fs = std::make_shared<FriendAudioStats>();
  auto ring = add(5, fs);
  // Telling the encoder to expect loss makes it spend bits on redundancy, which is what lets a
  // single lost packet be rebuilt from the one after it.
  ASSERT_EQ(enc.set_expected_loss(30), 0);
  std::array<std::uint8_t, 512> buf{};
  std::uint64_t dropped = 0;
  const std::uint16_t sent = c.stops_talking ? 240 : 300;
  for (std::uint16_t s = 0; s < 300; ++s) {
    // Encoded even when the packet will be dropped, so that the encoder moves on as a real
    // sender's would and the next packet can carry redundancy for this one.
    const auto len = enc.encode(tone_frame(s, 300, c.amp), buf).value();
    // Every 7th packet lost once the stream plays, and one run of three.
    const bool lost = s >= 20 && (s % 7 == 0 || (s >= 150 && s < 153));
    // Only packets lost from the part that is sent count as dropped. A full run loses the 40
    // multiples of 7 from 21 to 294 plus 150 to 152, 43 in all; a stream that ends at 240 loses
    // 35, and its 60 unsent frames must not add to that.
    if (s < sent && lost) {
      ++dropped;
    } else if (s < sent) {
      ASSERT_TRUE(ring.push(packet::AudioPacket::make(s, std::span(buf.data(), len))));
    }
    run(1);
  }
  // Plays out what is buffered and goes on well past the end, so a mixer that took the silence
  // after the stream for lost speech would overshoot the count.
  run(100);
  const std::uint64_t counted = fs->missing_in_speech.load();
  if (c.counts_all_lost) {
    EXPECT_EQ(counted, dropped);
  } else {
    EXPECT_EQ(counted, 0u);
  }
  // Single losses were rebuilt from the packet after them, the run of three concealed.
  EXPECT_GT(fs->recovered.load(), 0u);
  // The concealed count includes the rebuilt frames, so it is larger only if some loss had nothing
  // to be rebuilt from, as within the run of three.
  EXPECT_GT(fs->concealed.load(), fs->recovered.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingInSpeech,
                         ::testing::Values(MissingInSpeechCase{"speech", 0.3, false, true},
                                           MissingInSpeechCase{"near_silence", 0.001, false, false},
                                           MissingInSpeechCase{"stream_ends_in_speech", 0.3, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  // With the five ticks before, this makes 250 ms, enough for the 160 ms message cue to end before
  // the test tone is measured.
  run(20);
  mixer.start_test_tone();
  EXPECT_NEAR(run(1), 0.1f, 0.01f);  // the limiter delays the first 48 samples
  // The tone holds its level for 60 ticks, counting the one above. The limiter's delay pushes its
  // end into the next tick, and after two more ticks the output must be exactly silent.
  EXPECT_NEAR(run(59), 0.1f, 0.001f);
  EXPECT_LT(run(2), 0.1f);
  EXPECT_EQ(run(1), 0.0f);
  auto [clip_in, clip_out] = make_ring<float>(4800);
  mixer.set_clip_ring(std::move(clip_out));
  const std::vector<float> clip(480, 0.25f);
  clip_in.push_slice(clip);
  // The clip fills a single frame, yet the check reads the second tick: the limiter's 48-sample
  // delay carries at least the end of the clip into it.
  run(2);
  EXPECT_NEAR(dynamics::peak(out), 0.25f, 1e-6);
}

TEST_F(ReceiveMixerTest, CuesFollowTheirTableAndTheSoundsLevel) {
  // Each cue sounds for its length and then falls silent (measured on the samples).
  const std::pair<SoundCue, std::size_t> lengths_ms[] = {
      {SoundCue::Joined, 300}, {SoundCue::FriendJoined, 220}, {SoundCue::Muted, 90},
      {SoundCue::PttOn, 30},   {SoundCue::Message, 160},      {SoundCue::Disconnected, 300},
      {SoundCue::LinkUp, 105}, {SoundCue::LinkLost, 120},
  };
  for (const auto& [cue, ms] : lengths_ms) {
    // A fresh player, used without the mixer, keeps the limiter's delay and any earlier cue out of
    // the measurement. The 40 frames make 400 ms, longer than the longest cue in the table.
    cues::CuePlayer player;
    player.start(cue);
    std::vector<float> played;
    for (int frame = 0; frame < 40; ++frame) {
      std::vector<float> f(480, 0.0f);
      player.mix_into(f);
      played.insert(played.end(), f.begin(), f.end());
    }
    std::size_t last_sound = 0;
    for (std::size_t i = 0; i < played.size(); ++i)
      if (std::fabs(played[i]) > 1e-6f) last_sound = i;
    // For PttOn, 30 ms is 1440 samples, so these two checks put the last audible sample between
    // 1393 and 1439.
    EXPECT_GT(last_sound + 48, ms * 48) << static_cast<int>(cue);  // within its last millisecond
    EXPECT_LT(last_sound, ms * 48) << static_cast<int>(cue);
  }
  mixer.cue(SoundCue::Joined);
  int frames_with_sound = 0;
  for (int i = 0; i < 40; ++i)
    if (run(1) > 0) ++frames_with_sound;
  EXPECT_EQ(frames_with_sound, 31);  // 30 frames plus the limiter's 1 ms tail
  mixer.set_sounds_level(0.0f);
  mixer.cue(SoundCue::Joined);
  EXPECT_EQ(run(40), 0.0f);
  // The level is 0 at this point, so the silence that follows shows that NaN left it unchanged.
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
  // The valid gain set just before gives the ignored NaN a known value to leave in place.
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
  // The clamp test left the output gain at 0, which would mute the limiter check below.
  mixer.set_output_gain(1.0f);
  // The output limiter holds a loud friend under the ceiling.
  mixer.set_friend_gain(FriendKey{5}, 4.0f);
  float peak = 0;
  for (std::uint16_t s = 0; s < 50; ++s) {
    ring.push(encoded(s));
    peak = std::max(peak, run(1));
  }
  // The tone's 0.3 times a gain of 4 is 1.2, above full scale, so the limiter has to act. The peak
  // must come close to the ceiling without passing it.
  EXPECT_GT(peak, 0.8f);
  EXPECT_LE(peak, 0.8913f);
}

TEST_F(ReceiveMixerTest, MixTapGetsTheFriendsMixBeforeDeafening) {
  // Room for two frames while ten ticks run, so the mixer also has to carry on once the tap is
  // full.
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

namespace zelko::audio::mixer {
namespace {

// Speech-like bursts: 300 ms of a voiced tone, 200 ms of silence.
std::vector<float> burst_frame(int index, double amp) {
  std::vector<float> f(kFrame, 0.0f);
  // The pattern repeats every 50 frames: 0 to 29 sound and 30 to 49 are silent.
  if (index % 50 >= 30) return f;
  for (std::size_t n = 0; n < kFrame; ++n) {
    const double t = (static_cast<double>(index) * kFrame + n) / 48000.0;
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * kPi * 160 * h * t) / h;
    // The 4 Hz swell moves the level between 0.4 and 1.0 of its full value, roughly as syllables
    // do.
    f[n] = static_cast<float>(amp * v * (0.7 + 0.3 * std::sin(2 * kPi * 4 * t)));
  }
  return f;
}

// Each talker has its own encoder, so one run's codec state cannot leak into the next. Call next
// with rising i, because the signal and the packet number both follow it.
struct Talker {
  opus::Encoder enc = opus::Encoder::create(64000).value();
  packet::AudioPacket next(int i, double amp) {
    std::array<std::uint8_t, 512> buf{};
    const auto len = enc.encode(burst_frame(i, amp), buf).value();
    return packet::AudioPacket::make(static_cast<std::uint16_t>(i), std::span(buf.data(), len));
  }
};

TEST(ReceiveMixerLeveling, QuietFriendIsRaisedOnlyWithNormalize) {
  for (bool normalize : {true, false}) {
    SCOPED_TRACE(normalize ? "normalize" : "as sent");
    auto stats = std::make_shared<PipelineStats>();
    ReceiveMixer mixer(stats, Tuning{}, normalize, Leveling::Off);
    auto [prod, cons] = packet::make_packet_ring();
    auto fs = std::make_shared<FriendAudioStats>();
    mixer.add_friend(
        FriendReceiver::create(std::move(cons), JitterMode::automatic(), fs, FriendKey{1}).value());
    Talker talker;
    std::array<float, kFrame> out{};
    // 1500 ticks are 15 s, or 30 bursts, which gives the slow gain time to rise.
    for (int i = 0; i < 1500; ++i) {
      prod.push(talker.next(i, 0.02));  // about -36 dBFS while talking
      mixer.mix(out);
    }
    if (normalize) {
      EXPECT_GT(fs->leveling_db.load(), 6.0f);
      EXPECT_LE(fs->leveling_db.load(), 12.0f);
    } else {
      EXPECT_EQ(fs->leveling_db.load(), 0.0f);
    }
  }
}

TEST(ReceiveMixerLeveling, FirmPresetCompressesALoudFriend) {
  float level[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    auto stats = std::make_shared<PipelineStats>();
    ReceiveMixer mixer(stats, Tuning{}, false, k == 0 ? Leveling::Off : Leveling::Firm);
    auto [prod, cons] = packet::make_packet_ring();
    auto fs = std::make_shared<FriendAudioStats>();
    mixer.add_friend(
        FriendReceiver::create(std::move(cons), JitterMode::automatic(), fs, FriendKey{1}).value());
    Talker talker;
    std::array<float, kFrame> out{};
    double energy = 0;
    for (int i = 0; i < 500; ++i) {
      prod.push(talker.next(i, 0.3));
      mixer.mix(out);
      // Skips the first two seconds or so, while the stream starts and the compressor settles.
      if (i > 200)
        for (float x : out) energy += x * x;
    }
    // This is the summed energy in dB, not a mean. Both runs add up the same number of samples, so
    // the difference between the two levels is still meaningful.
    level[k] = static_cast<float>(10 * std::log10(energy));
    if (k == 1) {
      EXPECT_GT(fs->max_compression_cdb.load(), 300u);
    } else {
      EXPECT_EQ(fs->max_compression_cdb.load(), 0u);
    }
  }
  // About -14 dBFS while talking: 2 dB over Firm's threshold, 5/6 of it taken, 1.5 dB made up.
  EXPECT_LT(level[1], level[0] - 1.0f);
  // A friend's own preset overrides the global one, and 255 follows it again.
  auto stats = std::make_shared<PipelineStats>();
  ReceiveMixer mixer(stats, Tuning{}, false, Leveling::Off);
  auto [prod, cons] = packet::make_packet_ring();
  auto fs = std::make_shared<FriendAudioStats>();
  mixer.add_friend(
      FriendReceiver::create(std::move(cons), JitterMode::automatic(), fs, FriendKey{4}).value());
  mixer.set_friend_leveling(FriendKey{4}, static_cast<std::uint8_t>(Leveling::Firm));
  Talker talker;
  std::array<float, kFrame> out{};
  for (int i = 0; i < 300; ++i) {
    prod.push(talker.next(i, 0.3));
    mixer.mix(out);
  }
  // The mixer's global preset is Off here, so the compression can only come from the friend's own
  // preset.
  EXPECT_GT(fs->max_compression_cdb.load(), 300u);
}

}  // namespace
}  // namespace zelko::audio::mixer

// Alert timing and the 50 ms tick: speaking, the meter and the echo guard's hysteresis.
#include "voice/audio_control/alerts.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;
using audio::SoundCue;

// A cue holds the devices for its own length plus 200 ms: Joined lasts 300 ms, so it lets go at t
// + 500 ms.
TEST(AlertTest, OwnerIsGivenBackAfterTheLongestCue) {
  struct Case {
    SoundCue cue;
    int ms;
  };
  const Instant t = Instant{} + 50s;
  for (const Case c :
       {Case{SoundCue::Joined, 300}, Case{SoundCue::FriendJoined, 220}, Case{SoundCue::Muted, 90},
        Case{SoundCue::Deafened, 170}, Case{SoundCue::FriendLive, 200}, Case{SoundCue::PttOn, 30},
        Case{SoundCue::Message, 160}, Case{SoundCue::LinkUp, 105}, Case{SoundCue::LinkLost, 120}}) {
    EXPECT_EQ(cue_off_at(std::nullopt, t, c.cue), t + std::chrono::milliseconds(c.ms + 200)) << int(c.cue);
  }
  // Message then Joined 50 ms later: the later end wins; Joined then PttOn: Joined's end stays.
  const Instant message = cue_off_at(std::nullopt, t, SoundCue::Message);
  // Message alone would end at t + 360 ms; Joined ends at 50 + 300 + 200 = 550 ms.
  EXPECT_EQ(cue_off_at(message, t + 50ms, SoundCue::Joined), t + 550ms);
  const Instant joined = cue_off_at(std::nullopt, t, SoundCue::Joined);
  // PttOn would end at 10 + 30 + 200 = 240 ms, well before Joined's 500 ms.
  EXPECT_EQ(cue_off_at(joined, t + 10ms, SoundCue::PttOn), joined);

  EngineConfig mic;
  EXPECT_TRUE(std::holds_alternative<audio::AudioSource::Silence>(without_microphone(mic).source.value));
  EngineConfig tone;
  // A source that is not the microphone must come through unchanged.
  tone.source.value = audio::AudioSource::Tone{440};
  EXPECT_EQ(without_microphone(tone).source, tone.source);
}

// State, settings and figures persist between ticks, so a test changes one value and watches what
// the next ticks report.
class FiftyMsTickTest : public ::testing::Test {
 protected:
  TickState state;
  TickSettings settings{false, false, true, true};
  PipelineFigures figures;
  Instant now = Instant{} + 10s;
  std::vector<FriendSpeech> friends;

  TickReports tick() {
    now += 50ms;
    return tick_50ms(state, figures, settings, friends, now);
  }
  void speak(float level, float voice) {
    figures.mic_level = level;
    figures.voice = voice;
  }
};

TEST_F(FiftyMsTickTest, OwnSpeechNeedsVoiceLevelAndTheCall) {
  speak(0.02f, 0.9f);  // the threshold itself is not above it
  EXPECT_EQ(tick().own_speaking, std::nullopt);
  speak(0.021f, 0.5f);  // a voice probability of exactly 0.5 counts
  EXPECT_EQ(tick().own_speaking, true);
  speak(0, 0);
  // The hold must be exceeded, not just reached: the sixth quiet tick falls exactly 300 ms after
  // the last speech and still reports nothing.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tick().own_speaking, std::nullopt) << i;  // 300 ms of hold
  EXPECT_EQ(tick().own_speaking, false);                                          // 350 ms after

  // Level 0.5 and voice 0.9 would count as speech, and every row holds something that blocks it.
  // Ducking by 1.5 dB blocks while the guard is on; a leak blocks even with the guard off.
  struct Case {
    TickSettings settings;
    float duck_db;
    bool leaking;
  };
  int row = 0;
  for (const Case c :
       {Case{{true, false, true, true}, 0, false}, Case{{false, true, true, true}, 0, false},
        Case{{false, false, false, true}, 0, false}, Case{{false, false, true, true}, -1.5f, false},
        Case{{false, false, true, false}, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << "row " << row++);
    // A new state for each row, so neither a hold nor an earlier report can hide the result. An
    // empty answer means no change from silence.
    TickState fresh;
    figures = {0.5f, 0.9f, 0, c.leaking, 100, 0.5f, c.duck_db};
    EXPECT_EQ(tick_50ms(fresh, figures, c.settings, {}, now).own_speaking, std::nullopt);
  }
  // With the guard off, ducking alone is no echo.
  TickState fresh;
  figures = {0.5f, 0.9f, 0, false, 0, 0, -6};
  EXPECT_EQ(tick_50ms(fresh, figures, {false, false, true, false}, {}, now).own_speaking, true);
}

TEST_F(FiftyMsTickTest, MutingEndsSpeechAfterTheHold) {
  speak(0.5f, 0.9f);
  EXPECT_EQ(tick().own_speaking, true);
  settings.muted = true;
  // The microphone figures stay loud here, so it is the mute that ends the speech, through the
  // same 300 ms hold.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tick().own_speaking, std::nullopt);
  EXPECT_EQ(tick().own_speaking, false);
}

TEST_F(FiftyMsTickTest, FriendsSpeakWhileConnectedAndHoldAfterwards) {
  // The friends list keeps pointers to these two, so they must outlive the ticks that use it.
  SpeechState a;
  SpeechState b;
  friends = {{UserId{7}, true, 0.1f, &a}, {UserId{8}, true, 0.1f, &b}};
  EXPECT_EQ(tick().friends_speaking,
            (std::vector<std::pair<UserId, bool>>{{UserId{7}, true}, {UserId{8}, true}}));
  friends[0].connected = false;  // still loud, but the link is down: only its hold remains
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tick().friends_speaking.empty());
  // Only changes are reported: friend 8 still speaks and is therefore not listed.
  EXPECT_EQ(tick().friends_speaking, (std::vector<std::pair<UserId, bool>>{{UserId{7}, false}}));
  EXPECT_TRUE(b.speaking);
}

TEST_F(FiftyMsTickTest, MeterEverySecondTick) {
  state.meter_on = true;
  figures.agc_db = 3;
  figures.voice = 0.25f;
  std::vector<std::optional<MeterReading>> meters;
  for (int i = 0; i < 4; ++i) meters.push_back(tick().meter);
  EXPECT_EQ(meters[0], std::nullopt);
  // A level of 0 has no finite decibel value and reads as the floor, -90.
  EXPECT_EQ(meters[1], (MeterReading{-90, 0.25f, 3}));
  EXPECT_EQ(meters[2], std::nullopt);
  figures.mic_level = 0.1f;
  EXPECT_EQ(tick().meter, std::nullopt);
  const auto loud = tick().meter;
  ASSERT_TRUE(loud.has_value());
  // 20 * log10(0.1) = -20 dB.
  EXPECT_NEAR(loud->level_db, -20.0f, 1e-4);
  // The next tick takes the counter from 255 to 0, which is even and gives a reading; the one
  // after makes it 1 and gives none. The rhythm thus survives the wrap.
  state.tick_count = 255;  // wraps
  EXPECT_TRUE(tick().meter.has_value());
  EXPECT_FALSE(tick().meter.has_value());
}

TEST_F(FiftyMsTickTest, EchoGuardReportsLagMovesOfTwentyAndEndsHalfASecondLater) {
  figures.leaking = true;
  figures.lag_ms = 120;
  EXPECT_EQ(tick().echo_guard, (EchoGuardReport{120, true, 0}));
  figures.lag_ms = 139;
  EXPECT_EQ(tick().echo_guard, std::nullopt);
  // The move is measured from the last reported lag, not the last seen one: 140 is only 1 from 139
  // but 20 from 120.
  figures.lag_ms = 140;
  EXPECT_EQ(tick().echo_guard, (EchoGuardReport{140, true, 0}));
  figures.lag_ms = 121;
  EXPECT_EQ(tick().echo_guard, std::nullopt);  // within 19 of 140
  figures.leaking = false;
  // Nine ticks, or 450 ms, pass in silence; the tenth completes 500 ms and reports the end with
  // lag 140, the last one reported, although the figure is now 121.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(tick().echo_guard, std::nullopt) << i;
  EXPECT_EQ(tick().echo_guard, (EchoGuardReport{140, false, 0}));
  EXPECT_EQ(tick().echo_guard, std::nullopt);
}

TEST(SpeechTuningTest, ThresholdAndHold) {
  TickState s;
  // -40 dB is 10^(-40/20) = 0.01 as a level, and 249.6 ms is rounded to 250, not cut to 249.
  set_speech_tuning(s, -40, 249.6f);
  EXPECT_FLOAT_EQ(s.speak_threshold, 0.01f);
  EXPECT_EQ(s.speak_hold, 250ms);
  // Values that are not finite are ignored, each keeping the earlier setting.
  set_speech_tuning(s, std::nanf(""), HUGE_VALF);
  EXPECT_FLOAT_EQ(s.speak_threshold, 0.01f);
  EXPECT_EQ(s.speak_hold, 250ms);
}

}  // namespace
}  // namespace zelko::voice::engine

/*
 * Checks how environment variables become switches and how the development faults built from them
 * behave. The env::read_ functions turn raw text into flags, durations, counts and words; the
 * named switches and DevFaultSettings::from_env apply such readings to the process's variables,
 * and DevFaults and DevMicFault then act on the settings. Times are passed in by hand, so the
 * fault tests do not wait. The tests share one process environment, and no_loss_adapt() keeps the
 * value it read first, so nothing in the process may ask for it before its test has set the
 * variable.
 */
#include "voice/rehearsal/env_switches.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelko::voice::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EnvSwitchReaders, FlagsTrimUnicodeWhiteSpaceButExactFlagsDoNot) {
  struct Case {
    const char* value;
    bool flag;
    bool exact;
  };
  // The two readers differ on " 1 ": the plain flag trims it and is on, the exact flag is off. The
  // literals after the hex escapes are split because a following "1" would otherwise be read as
  // another hex digit.
  const Case cases[] = {
      {nullptr, false, false},
      {"1", true, true},
      {" 1 ", true, false},
      {"\t1\n", true, false},
      {"\xC2\xA0"
       "1",
       true, false},  // no-break space
      {"true", false, false},
      {"yes", false, false},
      {"01", false, false},
      {"", false, false},
      {"\xFF"
       "1",
       false, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(env::read_flag(c.value), c.flag) << shown;
    EXPECT_EQ(env::read_exact_flag(c.value), c.exact) << shown;
  }
}

TEST(EnvSwitchReaders, SecondsCountsAndWords) {
  EXPECT_EQ(env::read_seconds("5"), seconds(5));
  EXPECT_EQ(env::read_seconds(" 2.5 "), milliseconds(2500));
  // A negative number is clamped to zero and still counts as set, unlike the unreadable texts
  // below, which give no value.
  EXPECT_EQ(env::read_seconds("-3"), Duration::zero());
  EXPECT_EQ(env::read_seconds("1e1"), seconds(10));
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce. A unit, a hex number, infinity and a number too large for a duration are refused.
  for (const char* off :
       {static_cast<const char*>(nullptr), "", "five", "5s", "inf", "nan", "0x10", "1e300"}) {
    EXPECT_FALSE(env::read_seconds(off).has_value()) << (off ? off : "(unset)");
  }

  // The second argument of read_count is the largest value accepted. Above it the result is 0, not
  // the limit: 4294967295 is kept and 4294967296 becomes 0.
  constexpr std::uint64_t u32 = 0xFFFFFFFF;
  EXPECT_EQ(env::read_count("2", u32), 2u);
  EXPECT_EQ(env::read_count(" +7 ", u32), 7u);
  EXPECT_EQ(env::read_count("4294967295", u32), u32);
  for (const char* zero : {"2x", "-1", "+", "", "4294967296", " 1 2"}) {
    EXPECT_EQ(env::read_count(zero, u32), 0u) << zero;
  }
  // With the widest limit, a number one past what 64 bits hold also gives 0 instead of wrapping.
  EXPECT_EQ(env::read_count("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(env::read_count("18446744073709551616", UINT64_MAX), 0u);

  EXPECT_EQ(env::read_word(" Clip "), "clip");
  EXPECT_EQ(env::read_word("  "), "");
  EXPECT_EQ(env::read_word(nullptr), "");
}

TEST(EnvSwitches, KeptValuesIgnoreLaterChangesWhilePerUseOnesFollowThem) {
  ::setenv("ZELKO_NO_LOSS_ADAPT", " 1 ", 1);
  EXPECT_TRUE(no_loss_adapt());
  ::setenv("ZELKO_NO_LOSS_ADAPT", "0", 1);
  // The variable now says "0", but the value from the first call stays.
  EXPECT_TRUE(no_loss_adapt());

  ::setenv("ZELKO_NO_IPV6", " 1", 1);
  // This switch uses the exact form, so the leading space leaves it off; the next call reads the
  // variable afresh and sees "1".
  EXPECT_FALSE(no_ipv6());
  ::setenv("ZELKO_NO_IPV6", "1", 1);
  EXPECT_TRUE(no_ipv6());

  ::setenv("ZELKO_NO_VOICE_BOOST", " 1 ", 1);
  EXPECT_TRUE(no_voice_boost());
  ::unsetenv("ZELKO_NO_VOICE_BOOST");
  EXPECT_FALSE(no_voice_boost());
}

TEST(DevFaultsTest, TheVariablesAreReadAsTheirKinds) {
  ::setenv("ZELKO_DEV_NO_MIC", " 2.5 ", 1);
  ::setenv("ZELKO_DEV_AUDIO_FAIL", "+3", 1);
  ::setenv("ZELKO_DEV_AUDIO_LOSS", "five", 1);
  ::setenv("ZELKO_DEV_XRUNS", "7", 1);
  ::setenv("ZELKO_DEV_MIC", " Stall ", 1);
  const auto s = DevFaultSettings::from_env();
  // The settings already hold their own values, so the variables are cleared before the checks and
  // later tests do not inherit them.
  for (const char* name : {"ZELKO_DEV_NO_MIC", "ZELKO_DEV_AUDIO_FAIL", "ZELKO_DEV_AUDIO_LOSS",
                           "ZELKO_DEV_XRUNS", "ZELKO_DEV_MIC"})
    ::unsetenv(name);
  EXPECT_EQ(s.no_mic, milliseconds(2500));
  EXPECT_EQ(s.audio_fail, 3u);
  // "five" is no number, so the fault stays off instead of firing at zero.
  EXPECT_FALSE(s.audio_loss.has_value());
  EXPECT_EQ(DevFaults(s).xruns(), 7u);
  EXPECT_EQ(s.mic, "stall");
}

TEST(DevFaultsTest, AudioFailFailsTheFirstOpensOnly) {
  DevFaultSettings settings;
  settings.audio_fail = 2;
  DevFaults faults(settings);
  // Each take uses up one failure: with 2 set, the first two opens fail and the third goes
  // through.
  EXPECT_EQ(faults.audio_fail_take(), kDevAudioFailError);
  EXPECT_EQ(faults.audio_fail_take(), kDevAudioFailError);
  EXPECT_FALSE(faults.audio_fail_take().has_value());
  // The length and the ending together pin the text, including its line break and the padding
  // after it.
  EXPECT_EQ(kDevAudioFailError.size(), 132u);
  EXPECT_TRUE(kDevAudioFailError.ends_with("\n             (os error -2147417850) [ZELKO_DEV_AUDIO_FAIL]"));
}

TEST(DevFaultsTest, NoMicFailsUntilItsMomentFromTheFirstMicrophoneOpen) {
  DevFaultSettings settings;
  settings.no_mic = seconds(5);
  DevFaults faults(settings);
  const Instant t0 = Clock::now();
  // Had this call started the clock, the moment would lie 95 s before t0 and the next open would
  // not fail.
  EXPECT_FALSE(faults.no_mic_fails(true, t0 - seconds(100)));  // Silence neither fails nor starts the clock
  EXPECT_TRUE(faults.no_mic_fails(false, t0));
  // The moment itself is outside the failing span: 4999 ms still fails, 5000 ms does not.
  EXPECT_TRUE(faults.no_mic_fails(false, t0 + milliseconds(4999)));
  EXPECT_FALSE(faults.no_mic_fails(false, t0 + seconds(5)));
  EXPECT_FALSE(faults.no_mic_fails(false, t0 + seconds(60)));

  DelayedFault negative(env::read_seconds("-3"));
  const Instant t1 = Clock::now();
  EXPECT_FALSE(t1 < negative.moment(t1));  // "-3" is 0: never a failure
  DelayedFault unset(env::read_seconds(nullptr));
  EXPECT_FALSE(unset.set());
}

TEST(DevFaultsTest, AudioLossFiresOnce) {
  DevFaultSettings settings;
  settings.audio_loss = seconds(1);
  DevFaults faults(settings);
  audio::PipelineStats stats;
  const Instant t0 = Clock::now();
  // The first call starts the clock, so the loss is due 1 s after t0, not 1 s after construction.
  faults.audio_loss_due(stats, t0);
  EXPECT_EQ(stats.device_lost.load(), 0);
  faults.audio_loss_due(stats, t0 + milliseconds(999));
  EXPECT_EQ(stats.device_lost.load(), 0);
  faults.audio_loss_due(stats, t0 + seconds(1));
  EXPECT_EQ(stats.device_lost.load(), 1);
  stats.device_lost = 0;  // the run loop swaps it back; a reopened audio never sees it again
  faults.audio_loss_due(stats, t0 + seconds(30));
  EXPECT_EQ(stats.device_lost.load(), 0);
}

TEST(DevMicFaultTest, EachWordFakesItsFault) {
  AudioStats s;
  s.frames = 100;
  s.long_gaps = 3;

  AudioStats clip = s;
  EXPECT_TRUE(DevMicFault("clip").apply(clip, seconds(1)));
  // 100 * 480 / 20 comes to 2400 clipped samples.
  EXPECT_EQ(clip.clipped_samples, 100u * 480 / 20);

  AudioStats silent = s;
  EXPECT_TRUE(DevMicFault("silent").apply(silent, seconds(1)));
  EXPECT_EQ(silent.exact_silent_frames, 100u);

  DevMicFault starve("starve");
  // The fault keeps its own count between calls: each round starts from a fresh copy with 3 gaps
  // and reports 4, 5, then 6. A new DevMicFault per round would stay at 4.
  for (std::uint64_t k = 0; k < 3; ++k) {
    AudioStats one = s;
    EXPECT_TRUE(starve.apply(one, seconds(1)));
    EXPECT_EQ(one.long_gaps, 3 + k + 1);
  }

  // A word that names no known fault still makes apply() return true, but no clipping is faked.
  AudioStats other = s;
  EXPECT_TRUE(DevMicFault("wobble").apply(other, seconds(1)));
  EXPECT_EQ(other.clipped_samples, 0u);
  EXPECT_FALSE(DevMicFault("").apply(other, seconds(1)));
}

TEST(DevMicFaultTest, StallFreezesRenderCallbacksUntilTheDevicesReopen) {
  DevMicFault stall("stall");
  AudioStats s;
  s.render_callbacks = 500;
  EXPECT_TRUE(stall.apply(s, seconds(9)));
  EXPECT_EQ(s.render_callbacks, 500u);  // before 10 s nothing changes
  s.render_callbacks = 1000;
  stall.apply(s, seconds(10));
  EXPECT_EQ(s.render_callbacks, 1000u);  // remembered
  s.render_callbacks = 1100;
  stall.apply(s, seconds(11));
  // The 100 callbacks since the remembered 1000 are hidden, which looks like a stopped output.
  EXPECT_EQ(s.render_callbacks, 1000u);
  // 40 is below the remembered 1000, and that fall is how the fault recognises new devices. From
  // then on counts pass unchanged, even 2000.
  s.render_callbacks = 40;  // reopened: the count fell
  stall.apply(s, seconds(12));
  EXPECT_EQ(s.render_callbacks, 40u);
  s.render_callbacks = 2000;
  stall.apply(s, seconds(13));
  EXPECT_EQ(s.render_callbacks, 2000u);  // over for good
}

}  // namespace
}  // namespace zelko::voice::engine

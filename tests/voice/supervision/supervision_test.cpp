// The once-a-second supervision steps.
#include "voice/supervision/supervision.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

TEST(SupervisionTest, TurnTroubleOncePerGrowthAndCapturePauses) {
  // turn_trouble raises this baseline to the count it was given, so a total that stays at 2
  // answers once and the step to 3 answers again.
  std::uint64_t baseline = 0;
  EXPECT_FALSE(turn_trouble(baseline, 0));
  EXPECT_TRUE(turn_trouble(baseline, 2));  // two timeouts within the second: one report
  EXPECT_FALSE(turn_trouble(baseline, 2));
  EXPECT_TRUE(turn_trouble(baseline, 3));
  // Microseconds go in and whole milliseconds come out. 50'000 is the first value reported, and
  // the rest is cut off rather than rounded, so 123'999 gives 123.
  EXPECT_EQ(capture_pause_ms(49'999), std::nullopt);
  EXPECT_EQ(capture_pause_ms(50'000), 50u);
  EXPECT_EQ(capture_pause_ms(123'999), 123u);
  // 1e-40 lies below the smallest normal float, about 1.2e-38, yet is above zero. A check with
  // std::isnormal would turn it away together with zero, NaN and infinity.
  EXPECT_TRUE(carried_gain(1e-40f));  // subnormal counts
  EXPECT_FALSE(carried_gain(0.0f));
  EXPECT_FALSE(carried_gain(std::nanf("")));
  EXPECT_FALSE(carried_gain(HUGE_VALF));
}

TEST(SupervisionTest, GlitchSummaryEveryTenSecondsOnlyWhenFelt) {
  std::optional<GlitchBaseline> baseline;
  AudioStats s;
  const Instant t = Instant{} + 100s;
  s.frames = 1000;
  // The first call has nothing to compare with: it only stores the baseline and its time.
  EXPECT_EQ(glitch_summary(baseline, s, t), std::nullopt);
  s.frames = 1900;
  s.capture_xruns = 4;  // microphone glitches alone are not logged here
  EXPECT_EQ(glitch_summary(baseline, s, t + 9s), std::nullopt);
  EXPECT_EQ(glitch_summary(baseline, s, t + 10s), std::nullopt);
  EXPECT_EQ(baseline->at, t + 10s);  // but the baseline moved on
  // These totals are measured against the baseline taken at 10 s, which already held the 4 capture
  // glitches. That is why the summary below says microphone glitches 0.
  s.frames = 2900;
  s.late_frames = 3;
  s.underruns = 1;
  s.output_xruns = 2;
  // The longest times are not differences but the values themselves, cut to whole milliseconds
  // where the text says ms: 45'600 us reads 45 ms and 7'900 us reads 7 ms.
  s.max_gap_us = 45'600;
  s.max_process_us = 812;
  s.max_capture_pause_us = 61'000;
  s.send_stalls = 1;
  s.max_send_stall_us = 7'900;
  EXPECT_EQ(
      glitch_summary(baseline, s, t + 20s),
      "microphone glitches 0, speaker glitches 2, underruns 1, overruns 0, late frames 3, drift drops 0, "
      "longest gap 45 ms, slowest frame 812 us, longest capture pause 61 ms, send stalls 1 (longest 7 ms)");
  // Totals such as frames are now below the baseline, so no growth can be worked out. The 50 late
  // frames are not reported, and the baseline is replaced after 1 s without waiting for the ten.
  AudioStats reopened;  // a new pipeline: the baseline starts again
  reopened.late_frames = 50;
  EXPECT_EQ(glitch_summary(baseline, reopened, t + 21s), std::nullopt);
  EXPECT_EQ(baseline->at, t + 21s);
}

TEST(SupervisionTest, GlitchWindowsReportGrowthPerMinute) {
  GlitchWindow w;
  const Instant t = Instant{} + 100s;
  EXPECT_EQ(glitch_window(w, 5, t), std::nullopt);
  // The count has grown by 4, but the window is only 9 s old, so it stays open with its base at 5.
  EXPECT_EQ(glitch_window(w, 9, t + 9s), std::nullopt);
  // The growth is scaled to a minute: 9 - 5 = 4 in 12 s gives 4 * 60 / 12 = 20.
  EXPECT_EQ(glitch_window(w, 9, t + 12s), (GlitchBurst{4, 20.0}));
  EXPECT_EQ(glitch_window(w, 9, t + 22s), std::nullopt);  // no growth, the window restarts
  EXPECT_EQ(glitch_window(w, 2, t + 32s), std::nullopt);  // counters that went back
  EXPECT_EQ(w.base, 2u);
}

TEST(SupervisionTest, EchoRemovalInStepsOfFive) {
  struct Case {
    float erle;
    std::optional<std::uint32_t> removed;
  };
  // The value is rounded to the nearest multiple of five: 12.4 / 5 = 2.48 gives 10 and 12.5 / 5 =
  // 2.5 goes up to 15. Below 6 there is no figure, although 5.9 would round to 5, and NaN gives
  // none either.
  for (const Case c : {Case{5.9f, std::nullopt}, Case{6.0f, 5}, Case{12.4f, 10}, Case{12.5f, 15},
                       Case{40, 40}, Case{std::nanf(""), std::nullopt}}) {
    EXPECT_EQ(echo_removal(c.erle), c.removed) << c.erle;
  }
  // The reporter compares rounded figures, not raw ones, so small swings within a step stay quiet.
  // Falling below 6 is a change too, from 10 to none.
  EchoCancelReporter r;
  EXPECT_FALSE(r.update(3));  // none, as before
  EXPECT_TRUE(r.update(12.4f));
  EXPECT_EQ(r.last, 10u);
  EXPECT_FALSE(r.update(11.0f));  // the same 10 again
  EXPECT_TRUE(r.update(1));
  EXPECT_EQ(r.last, std::nullopt);
}

TEST(SupervisionTest, DefaultDevicesMoveOnlyDevicesFollowingTheDefault) {
  const DefaultDevices defaults{"mic-2", "spk-2"};
  struct Case {
    DevicesInUse in_use;
    std::optional<DefaultDevices> defaults;
    DevicesMoved moved;
  };
  // In each row the first flag pins the input and the second the output, and the input also stays
  // when the third is false. A device moves only when both its current id and the new default are
  // known and differ.
  const Case cases[] = {
      {{false, false, true, "mic-1", "spk-1"}, defaults, {true, true}},
      {{true, false, true, "mic-1", "spk-1"}, defaults, {false, true}},  // a named input never moves
      {{false, true, true, "mic-1", "spk-1"}, defaults, {true, false}},
      {{false, false, false, "mic-1", "spk-2"}, defaults, {false, false}},  // not the microphone
      {{false, false, true, std::nullopt, "spk-1"}, defaults, {false, true}},
      {{false, false, true, "mic-1", "spk-1"}, DefaultDevices{std::nullopt, std::nullopt}, {false, false}},
      {{false, false, true, "mic-1", "spk-1"}, std::nullopt, {false, false}},  // the query failed
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(devices_moved(cases[i].in_use, cases[i].defaults), cases[i].moved) << "row " << i;

  // This remembers the last default microphone. After the two calls that bring no microphone id it
  // is empty, so the same mic-2 counts as new when it comes back.
  std::optional<std::string> seen;
  EXPECT_TRUE(new_default_microphone(seen, defaults));
  EXPECT_FALSE(new_default_microphone(seen, defaults));  // the same id again
  EXPECT_FALSE(new_default_microphone(seen, std::nullopt));
  EXPECT_FALSE(new_default_microphone(seen, DefaultDevices{std::nullopt, "spk-2"}));
  EXPECT_EQ(seen, std::nullopt);  // remembered as missing
  EXPECT_TRUE(new_default_microphone(seen, defaults));
}

TEST(SupervisionTest, AHeldLinkFallsTheSecondTickAfterItsVoiceStopped) {
  HeldLink link;
  const Instant t = Instant{} + 100s;
  // Without a hold the link never falls here, whatever the packet count does.
  EXPECT_FALSE(held_link_falls(link, 50, t));
  link.hold = t + 200ms;
  // The count rose from 50 to 100, so t + 1 s becomes the time of the last arrival. It is 1 s old
  // at the next tick and 2 s old at the one after, when the link falls and the hold is cleared.
  EXPECT_FALSE(held_link_falls(link, 100, t + 1s));  // still arriving
  EXPECT_FALSE(held_link_falls(link, 100, t + 2s));  // 1 s old
  EXPECT_TRUE(held_link_falls(link, 100, t + 3s));
  EXPECT_EQ(link.hold, std::nullopt);
  EXPECT_FALSE(held_link_falls(link, 100, t + 4s));
  // The empty second field means no arrival was ever noted, and the third is the hold. There is no
  // last packet to wait out, so the link falls at its first tick.
  HeldLink silent{0, std::nullopt, t};
  EXPECT_TRUE(held_link_falls(silent, 0, t + 1s));  // no audio at all
}

TEST(SupervisionTest, AHoldEndsFiveSecondsOnWhateverArrives) {
  const Instant t = Instant{} + 100s;
  // hold_outlasted is given no packet count, so arriving audio cannot lengthen the hold. It ends
  // at exactly 5 s and is cleared, which keeps the next call from ending it twice.
  HeldLink link{0, t, t};
  EXPECT_FALSE(hold_outlasted(link, t + 4900ms));
  EXPECT_TRUE(link.hold);
  EXPECT_TRUE(hold_outlasted(link, t + 5s));
  EXPECT_EQ(link.hold, std::nullopt);
  EXPECT_FALSE(hold_outlasted(link, t + 6s)) << "no hold, nothing to end";
}

// The friend's packets once a second on a connected link, and whether the link falls.
TEST(SupervisionTest, AConnectedLinkFallsAfterFiveSecondsWithoutAPacket) {
  const Instant t = Instant{} + 100s;
  struct Tick {
    int at_s;
    std::uint64_t packets;
    bool falls;
  };
  // Silence runs from the last growth of the total, not from the first tick: in the second case 20
  // arrives at 1 s, so 5 s is too early and 6 s is the fall. Once fallen, a path gives no second
  // answer while the total stands still.
  struct Case {
    const char* what;
    // A start of 1 is below the first total of 10, so the first tick counts as an arrival and
    // starts the five seconds. The case that was never heard starts at 0 and stays there, so no
    // silence is ever measured.
    std::vector<Tick> ticks;
  } cases[] = {
      {"reports alone keep it up", {{0, 10, false}, {3, 11, false}, {7, 12, false}, {11, 13, false}}},
      {"heard, then nothing for 5 s", {{0, 10, false}, {1, 20, false}, {5, 20, false}, {6, 20, true}}},
      {"said once only", {{0, 10, false}, {5, 10, true}, {6, 10, false}, {20, 10, false}}},
      {"never heard on this connection", {{0, 0, false}, {10, 0, false}, {30, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FriendPath path;
    path.seen = c.ticks.front().packets == 0 ? 0 : 1;
    for (const auto& tick : c.ticks)
      EXPECT_EQ(path_fell_silent(path, tick.packets, t + std::chrono::seconds(tick.at_s)), tick.falls)
          << "at " << tick.at_s << " s";
  }
}

TEST(SupervisionTest, AFallenPathIsBackWithItsNextPacketAndIcesWordCounts) {
  const Instant t = Instant{} + 100s;
  FriendPath path;
  ASSERT_FALSE(path_fell_silent(path, 10, t));
  ASSERT_TRUE(path_fell_silent(path, 10, t + 5s));
  // The same total of 10 is no new packet, so the path stays fallen until 11 arrives.
  EXPECT_FALSE(path_heard_again(path, 10, t + 6s));
  EXPECT_TRUE(path_heard_again(path, 11, t + 7s));
  EXPECT_FALSE(path.fell);
  EXPECT_FALSE(path_fell_silent(path, 11, t + 11s)) << "heard at 7 s: 4 s of silence";
  EXPECT_TRUE(path_fell_silent(path, 11, t + 12s));
  // ICE's own word ends the mark, and a link that connects again is judged from its
  // first packets on.
  path_follows_ice(path);
  EXPECT_FALSE(path.fell);
  EXPECT_FALSE(path_fell_silent(path, 11, t + 30s)) << "nothing came since it connected";
  // The twelfth packet at 31 s starts the clock again, which puts the next fall at 36 s.
  EXPECT_FALSE(path_fell_silent(path, 12, t + 31s));
  EXPECT_TRUE(path_fell_silent(path, 12, t + 36s));
}

TEST(SupervisionTest, RelayedFriendsAndRouteChanges) {
  // An update returns the whole list, ordered by id, and only when it changed something. Adding 3
  // after 9 gives 3, 9, and adding or removing the same friend twice gives nothing.
  RelayedSet relayed;
  EXPECT_EQ(relayed.update(UserId{9}, true), (std::vector<UserId>{UserId{9}}));
  EXPECT_EQ(relayed.update(UserId{3}, true), (std::vector<UserId>{UserId{3}, UserId{9}}));
  EXPECT_EQ(relayed.update(UserId{3}, true), std::nullopt);
  EXPECT_EQ(relayed.update(UserId{9}, false), (std::vector<UserId>{UserId{3}}));
  EXPECT_EQ(relayed.update(UserId{9}, false), std::nullopt);

  std::optional<std::pair<CandidateKind, CandidateKind>> last;
  // Nothing is remembered yet, so the first route counts as a change. After that a difference on
  // one side of the pair is enough, as with Relay becoming Host below.
  EXPECT_TRUE(route_changed(last, CandidateKind::Relay, CandidateKind::Host));
  EXPECT_FALSE(route_changed(last, CandidateKind::Relay, CandidateKind::Host));
  EXPECT_TRUE(route_changed(last, CandidateKind::Host, CandidateKind::Host));
}

}  // namespace
}  // namespace zelko::voice::engine

/*
 * Checks the reading of a "talk:mute" pair in milliseconds and the clock that steps through it,
 * reporting just the changes.
 */
#include "app/pause_cycle.hpp"

#include <gtest/gtest.h>

namespace zc = zelko::zelko_call;
using namespace std::chrono_literals;

TEST(PauseCycle, ParsesOnlyTwoUnsignedNumbers) {
  EXPECT_EQ(zc::parse_pause_cycle("500:1500"), (zc::PauseCycle{500, 1500}));
  EXPECT_EQ(zc::parse_pause_cycle(" 500 : \t1500 "), (zc::PauseCycle{500, 1500}));
  EXPECT_EQ(zc::parse_pause_cycle("+500:+1500"), (zc::PauseCycle{500, 1500}));
  EXPECT_EQ(zc::parse_pause_cycle("0:18446744073709551615"), (zc::PauseCycle{0, 18446744073709551615ull}));
  // The last number that fits 64 bits passes above; one more fails here, as do a sign without
  // digits and a space inside a number.
  for (const char* bad :
       {"500", ":1500", "500:", "a:1", "-1:5", "1:18446744073709551616", "+:5", "1:2:3", "1 2:3"})
    EXPECT_FALSE(zc::parse_pause_cycle(bad)) << bad;
}

TEST(PauseCycle, TalksThenMutesThenTalks) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // A step returns true when muting begins, false when it ends and nothing otherwise. One round
  // lasts 500 + 1500 = 2000 ms, so the next mute falls at 2500 ms.
  zc::PauseClock clock({500, 1500}, t0);
  EXPECT_EQ(clock.step(t0 + 490ms), std::nullopt);
  EXPECT_EQ(clock.step(t0 + 500ms), true);
  EXPECT_EQ(clock.step(t0 + 1990ms), std::nullopt);
  EXPECT_EQ(clock.step(t0 + 2000ms), false);
  EXPECT_EQ(clock.step(t0 + 2500ms), true);
  EXPECT_EQ(clock.step(t0 + 1000ms), std::nullopt) << "a clock that goes back counts as no time";
}

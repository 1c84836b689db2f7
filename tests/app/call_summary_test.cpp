#include "app/call_summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace zc = zelko::zelko_call;
using ::testing::HasSubstr;
using zelko::protocol::User;
using zelko::protocol::UserId;
using zelko::voice::model::CallReport;
using zelko::voice::model::FriendCallRow;
using namespace std::chrono_literals;

TEST(CallSummaryText, EmptyReportIsFourLines) {
  CallReport r;
  r.length = 12s;
  EXPECT_EQ(
      zc::call_summary_text(r, {}),
      "call 12 s, 0 friends\n"
      "  devices: microphone glitches 0, speaker glitches 0, underruns 0, overruns 0, late frames 0, drift "
      "drops 0, longest gap 0 ms, slowest frame 0 us, longest capture pause 0 ms, send stalls 0 (longest 0 "
      "ms); sent 0.0 kbps\n"
      "  echo: heard our speakers for 0 s, canceller idle\n"
      "  detectors: nothing to say\n");
}

TEST(CallSummaryText, FriendRowsCountsAndCanceller) {
  CallReport r;
  r.length = 30s;
  FriendCallRow ann{"direct, 12 ms", UserId(3), 990, 10, 7, 4, 2, 5, 1, 60, 1};
  FriendCallRow bob{"no route", UserId(9)};
  r.friends = {ann};
  r.echo_removed_db = 18;
  r.reopens = 1;
  r.our_side_drops = 3;
  r.capture_xruns = 2;
  r.max_process_us = 410;
  r.send_kbps = 34.26;
  zc::NameTable names;
  zc::remember_name(names, User{UserId(3), "ann"});

  const auto one = zc::call_summary_text(r, names);
  EXPECT_THAT(one, HasSubstr("call 30 s, 1 friend\n"));
  EXPECT_THAT(one,
              HasSubstr("  ann: received 990, lost 10 (1.0 %), concealed 7 (4 rebuilt from FEC), 5 from RED "
                        "copies, 2 missing in speech, late 1, buffer 60 ms, drops 1, direct, 12 ms\n"));
  EXPECT_THAT(one, HasSubstr("microphone glitches 2,"));
  EXPECT_THAT(one, HasSubstr("slowest frame 410 us"));
  EXPECT_THAT(one,
              HasSubstr("); sent 34.3 kbps\n  devices reopened once\n  our connection dropped 3 times\n"));
  EXPECT_THAT(one, HasSubstr("canceller took out up to 18 dB\n"));

  r.friends = {ann, bob};
  r.reopens = 3;
  r.our_side_drops = 0;
  const auto two = zc::call_summary_text(r, names);
  EXPECT_THAT(two, HasSubstr("call 30 s, 2 friends\n"));
  EXPECT_THAT(two, HasSubstr("  user#9: received 0, lost 0 (0.0 %),"));
  EXPECT_THAT(two, HasSubstr("drops 0, no route\n"));
  EXPECT_THAT(two, HasSubstr("  devices reopened 3 times\n"));
  EXPECT_THAT(two, ::testing::Not(HasSubstr("our connection dropped")));
}

// The server connection's drops get their line after our own connection's, with
// the time it was down in all: an outage still on at the end counts up to it.
TEST(CallSummaryText, ServerConnectionDropsAndTheirTimeDown) {
  const auto t0 = std::chrono::steady_clock::now();
  zc::ServerOutages outages;
  outages.back(t0);  // the first session's Connected
  outages.dropped(t0 + 1s);
  outages.back(t0 + 2s);
  outages.dropped(t0 + 5s);
  const auto drops = outages.until(t0 + 6500ms);
  EXPECT_EQ(drops.count, 2u);
  EXPECT_EQ(drops.down, 2500ms);

  CallReport r;
  r.our_side_drops = 1;
  const auto text = zc::call_summary_text(r, zc::NameTable{}, drops);
  EXPECT_THAT(
      text,
      HasSubstr("  our connection dropped once\n  server connection dropped 2 times, down 2.5 s\n  echo:"));
  EXPECT_THAT(zc::call_summary_text(r, zc::NameTable{}, zc::ServerDrops{1, 40ms}),
              HasSubstr("  server connection dropped once, down 0.0 s\n"));
  EXPECT_THAT(zc::call_summary_text(r, zc::NameTable{}), ::testing::Not(HasSubstr("server connection")));
}

// The time our devices were down goes after the per-pipeline figures, once it is a second.
TEST(CallSummaryText, DevicesDownInTheDevicesLine) {
  CallReport r;
  r.length = 35s;
  r.devices_down = 21900ms;
  EXPECT_THAT(
      zc::call_summary_text(r, {}),
      HasSubstr("longest capture pause 0 ms, send stalls 0 (longest 0 ms), devices down 21 s; sent 0.0 "
                "kbps\n  echo: "));
  EXPECT_THAT(zc::call_summary_text(r, {}),
              HasSubstr("  flagged: our voice did not go out for 21 s: our sound devices were down\n"));
  r.devices_down = 900ms;
  EXPECT_THAT(zc::call_summary_text(r, {}), HasSubstr("send stalls 0 (longest 0 ms); sent 0.0 kbps\n"));
  // Packets the send thread did not take in time never went out: told beside its stalls.
  r.send_drops = 828;
  r.devices_down = 5s;
  EXPECT_THAT(
      zc::call_summary_text(r, {}),
      HasSubstr("send stalls 0 (longest 0 ms), 828 packets never sent, devices down 5 s; sent 0.0 kbps\n"));
}

// Our own side's findings (a --wav-out file that stopped) follow the report's in
// the flagged line, which they bring on their own when the report flags nothing.
TEST(CallSummaryText, OurOwnFindingsAreFlaggedToo) {
  CallReport r;
  r.length = 35s;
  const std::vector<std::string> ours = {"the --wav-out recording stopped at 0.7 s: No space left"};
  EXPECT_THAT(
      zc::call_summary_text(r, {}, {}, ours),
      HasSubstr("  detectors: nothing to say\n  flagged: the --wav-out recording stopped at 0.7 s: No "
                "space left\n"));
  r.devices_down = 21900ms;
  EXPECT_THAT(zc::call_summary_text(r, {}, {}, ours),
              HasSubstr("  flagged: our voice did not go out for 21 s: our sound devices were down; the "
                        "--wav-out recording stopped at 0.7 s: No space left\n"));
}

// The time a friend was not heard between its connections is a figure of its own
// on its line, once it is a second, and flagged past a few seconds.
TEST(CallSummaryText, TheTimeAFriendWasNotHeardIsOnItsLine) {
  CallReport r;
  r.length = 35s;
  FriendCallRow ann{"direct, 1 ms", UserId(3), 2500};
  zc::NameTable names;
  zc::remember_name(names, User{UserId(3), "ann"});
  struct Case {
    zelko::voice::Duration not_heard;
    const char* line_end;
    const char* flagged;
  } cases[] = {
      {0s, "drops 0, direct, 1 ms\n", nullptr},
      {900ms, "drops 0, direct, 1 ms\n", nullptr},
      {3900ms, "drops 0, not heard for 3 s, direct, 1 ms\n", nullptr},
      {18700ms, "drops 0, not heard for 18 s, direct, 1 ms\n", "  flagged: ann not heard for 18 s\n"},
  };
  for (const auto& c : cases) {
    ann.not_heard = c.not_heard;
    r.friends = {ann};
    const auto text = zc::call_summary_text(r, names);
    EXPECT_THAT(text, HasSubstr(std::string("lost 0 (0.0 %)")));
    EXPECT_THAT(text, HasSubstr(c.line_end));
    if (c.flagged) {
      EXPECT_THAT(text, HasSubstr(c.flagged));
    } else {
      EXPECT_THAT(text, ::testing::Not(HasSubstr("flagged")));
    }
  }
}

// Friends without a line of their own (past the bound, or who left never heard)
// are one line, and the friend count counts them too.
TEST(CallSummaryText, FriendsWithoutALineAreCounted) {
  CallReport r;
  r.length = 40s;
  r.friends = {FriendCallRow{"direct, 1 ms", UserId(3), 4000}};
  r.unlisted = 99999;
  r.unlisted_heard = 2;
  const auto text = zc::call_summary_text(r, {});
  EXPECT_THAT(text, HasSubstr("call 40 s, 100000 friends\n  user#3: received 4000,"));
  EXPECT_THAT(text,
              HasSubstr("direct, 1 ms\n  99999 more friends without a line of their own, 2 of them heard\n"
                        "  devices:"));
}

// The summary as the console shows it: one line of the entry per line of the text, and a
// name or an application name holding a line break cannot start a line of its own.
TEST(CallSummaryText, LoggedLineByLineWithOutsideTextKeptInItsLine) {
  CallReport r;
  r.length = 30s;
  r.friends = {FriendCallRow{"direct, 12 ms", UserId(3), 990, 10}};
  r.starved = 2s;
  r.starved_app = "game\nERROR forged";
  zc::NameTable names;
  zc::remember_name(names, User{UserId(3), "ann\r\n2026-01-01T00:00:00Z ERROR forged"});

  const auto entry = zelko::log::format_line(
      zelko::log::Level::Info, zelko::log::Lines{"call summary:\n" + zc::call_summary_text(r, names)},
      {zelko::log::field("file", false)});
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const auto end = entry.find('\n', at);
    lines.push_back(entry.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << entry;
  EXPECT_EQ(lines[0], "INFO call summary:");
  EXPECT_EQ(lines[1], "    call 30 s, 1 friend");
  EXPECT_THAT(lines[2],
              ::testing::StartsWith("      ann\\r\\n2026-01-01T00:00:00Z ERROR forged: received 990,"));
  EXPECT_THAT(lines[3], ::testing::StartsWith("      devices: "));
  EXPECT_THAT(lines[4], ::testing::StartsWith("      echo: "));
  EXPECT_EQ(lines[5], "      detectors: starved 2 s (game\\nERROR forged)");
  EXPECT_THAT(lines[6], ::testing::StartsWith("      flagged: "));
  EXPECT_THAT(lines[6], HasSubstr("audio starved for 2 s (game\\nERROR forged in front) file=false"));
}

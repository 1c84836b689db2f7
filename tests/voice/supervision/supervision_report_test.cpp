// What the once-a-second supervision says and sends for its findings.
#include "voice/supervision/supervision_report.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"

namespace zelko::voice::engine {
namespace {

// Runs the action with stderr captured and returns what the log wrote there. The filter goes to
// info first because the tests look for INFO lines as well as WARN ones. Reading the capture also
// ends it, so each call returns only the lines of its own action.
std::string logged_lines(const std::function<void()>& action) {
  log::set_filter(log::Filter::info());
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

TEST(SupervisionReportTest, HealthFindingsAreWordedAndSent) {
  health::HealthReport report;
  report.gated_now = true;
  // The program name holds a line break followed by text that looks like a log line. It must come
  // out quoted with the break written as a backslash and an n, so that a name cannot begin a line
  // of its own.
  report.starved = health::Starvation{"game.exe\nERROR forged", 3, 2};
  report.hint_change = {health::HintChange::Kind::Set,
                        AudioHintKind{AudioHintKind::Tag::Starved, "game.exe"}};
  std::optional<EngineEvent> event;
  // The lambda stores the returned event outside, so one call gives both the log text and the
  // event to check.
  const std::string out = logged_lines([&] { event = report_health(report); });
  EXPECT_NE(out.find("the microphone gives exact silence between sounds"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN audio pipeline starved in the last minute late_frames=3 long_gaps=2"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("foreground=\"game.exe\\nERROR forged\""), std::string::npos) << "escaped: " << out;
  EXPECT_EQ(out.find("\nERROR forged"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN audio hint: Your PC is starving Zelko's audio kind=\"starved audio\""),
            std::string::npos)
      << out;
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<event::AudioHint>(*event).hint, report.hint_change.hint);

  // Resetting the whole report also drops gated_now, starved and the old hint, which leaves the
  // hint change as the only finding.
  report = {};
  report.hint_change.kind = health::HintChange::Kind::Cleared;
  EXPECT_NE(logged_lines([&] { event = report_health(report); }).find("INFO audio hint cleared"),
            std::string::npos);
  // A cleared hint still sends an event, one with an empty hint that takes the old one away.
  // Unchanged sends no event at all.
  EXPECT_EQ(std::get<event::AudioHint>(*event).hint, std::nullopt);
  report.hint_change.kind = health::HintChange::Kind::Unchanged;
  EXPECT_EQ(report_health(report), std::nullopt);
}

TEST(SupervisionReportTest, EconomyAndShareEvents) {
  uplink::EconomyState state;
  state.lossy = 2;
  state.of = 3;
  state.worst_pct = 7;
  std::optional<EngineEvent> on;
  const std::string out = logged_lines([&] { on = report_economy(uplink::EconomyChange::TurnedOn, state); });
  EXPECT_NE(out.find("our upload cannot keep up: most friends lose our voice lossy=2 of=3 worst_pct=7"),
            std::string::npos)
      << out;
  const auto& verdict = std::get<event::UplinkEconomy>(*on).verdict;
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(verdict->worst_pct, 7u);
  // Turning off sends an event with no verdict, while Unchanged sends nothing even though the
  // state passed with it still holds figures.
  EXPECT_EQ(std::get<event::UplinkEconomy>(*report_economy(uplink::EconomyChange::TurnedOff, {}))
                .verdict.has_value(),
            false);
  EXPECT_EQ(report_economy(uplink::EconomyChange::Unchanged, state), std::nullopt);

  std::optional<EngineEvent> share;
  const std::string line = logged_lines([&] { share = report_stream_share(0.7f, 4); });
  EXPECT_NE(line.find("voice first: game stream share share=0.70 links=4"), std::string::npos) << line;
  // The log rounds the share to two decimals, 0.70, but the event carries the float itself.
  EXPECT_FLOAT_EQ(std::get<event::StreamShare>(*share).share, 0.7f);
}

TEST(SupervisionReportTest, LossProtectionLines) {
  const std::string out = logged_lines([] {
    // Loss is a fraction here and a percentage in the log: 0.05 reads 5.0 and 0.2 reads 20.0,
    // while the 22 is already a percentage and is printed as it is. The line break in the expected
    // text shows that nothing follows the last field.
    report_redundancy(UserId{42}, 2, 0.05f);
    report_expected_loss({22, 0.2f});
  });
  EXPECT_NE(out.find("INFO red user=42 copies=2 loss=5.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO voice protection loss_perc=22 worst_loss=20.0\n"), std::string::npos) << out;
  EXPECT_EQ(std::get<event::Trouble>(report_turn_trouble()).what, "turn_timeout");
  EXPECT_EQ(std::get<event::AudioStalled>(report_stall("speakers")).what, "speakers");
}

}  // namespace
}  // namespace zelko::voice::engine

/*
 * Checks that roster changes are logged about once a second at most. A roster given to on_roster
 * is either logged at once or held, and on_tick logs the held one when its second is over. Both
 * take the time as an argument, so the tests step through seconds without sleeping. The lines are
 * read back from captured stderr, with the filter set to info beforehand.
 */
#include "app/roster_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"

namespace zc = zelko::zelko_call;
using ::testing::HasSubstr;
using zelko::protocol::UserId;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Text after the last newline is left out, so an unfinished line is not counted.
  for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
    out.push_back(text.substr(at, end - at));
  return out;
}

}  // namespace

// A roster a moment after the last line waits; the tick says the latest one once
// its second is over, with how many went by without a line.
TEST(RosterLine, OneLineASecondAndTheLatestRosterIsSaid) {
  zelko::log::set_filter(zelko::log::Filter::info());
  zc::NameTable names;
  zc::remember_name(names, {UserId(1), "ann"});
  zc::RosterLine line;
  const auto t0 = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  line.on_roster({UserId(1)}, names, t0);
  for (int i = 2; i <= 4; ++i) line.on_roster({UserId(1), UserId(i)}, names, t0 + i * 100ms);
  line.on_tick(t0 + 500ms);
  // The rosters at 200, 300 and 400 ms were held. The last, users 1 and 4, is said here; the two
  // before it make skipped=2, and user 4 has no remembered name, so it shows as user#4.
  line.on_tick(t0 + 1s);
  // Nothing is held any more, so this tick adds no line.
  line.on_tick(t0 + 2s);
  line.on_roster({UserId(1)}, names, t0 + 3s);
  const auto said = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(said.size(), 3u);
  EXPECT_THAT(said[0], HasSubstr("INFO voice roster roster=[ann]"));
  EXPECT_THAT(said[1], HasSubstr("INFO voice roster roster=\"[ann, user#4]\" skipped=2"));
  EXPECT_THAT(said[2], HasSubstr("INFO voice roster roster=[ann]"));
  EXPECT_THAT(said[2], ::testing::Not(HasSubstr("skipped")));
}

// 100,000 rosters in 10 s make a line a second, each at most kListedNames names long.
TEST(RosterLine, AFloodOfRostersIsAFewShortLines) {
  zelko::log::set_filter(zelko::log::Filter::info());
  zc::NameTable names;
  std::vector<UserId> many;
  for (int i = 0; i < 5000; ++i) many.push_back(UserId(10000 + i));
  zc::RosterLine line;
  const auto t0 = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100000; ++i) {
    const auto at = t0 + i * 100us;
    line.on_roster(i % 2 ? many : std::vector<UserId>{UserId(i)}, names, at);
    if (i % 1000 == 0) line.on_tick(at);
  }
  // The last i, 99999, is odd, so the held roster is the 5000-user one; 32 listed names leave the
  // "4968 more" checked below.
  line.on_tick(t0 + 11s);
  const auto said = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_GE(said.size(), 10u);
  EXPECT_LE(said.size(), 12u);
  for (const auto& l : said) EXPECT_LT(l.size(), 1000u) << l;
  EXPECT_THAT(said.back(), HasSubstr("and 4968 more]\" skipped="));
}

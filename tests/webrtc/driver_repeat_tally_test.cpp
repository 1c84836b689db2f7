#include <gtest/gtest.h>

#include "webrtc/peer_connection/driver/repeat_tally.hpp"

namespace zelko::webrtc::peer_connection {
namespace {

using namespace std::chrono_literals;

const wire::Instant kTallyT0 = wire::Instant{} + 1000s;

// 20,000 refusals spread over 2.5 s: a line at the first, one a second after
// it, and the rest told at the end; together they count every refusal.
TEST(DriverRepeatTally, AFloodIsToldAtMostOnceASecondWithEveryOccurrenceCounted) {
  RepeatTally tally;
  std::vector<std::pair<wire::Duration, std::uint64_t>> lines;
  constexpr int kFlood = 20'000;
  const auto step = std::chrono::duration_cast<wire::Duration>(2500ms) / kFlood;
  for (int i = 0; i < kFlood; ++i) {
    const auto at = step * i;
    if (auto n = tally.note(kTallyT0 + at)) lines.emplace_back(at, *n);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::pair<wire::Duration, std::uint64_t>{0s, 1}));
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].first - lines[i - 1].first, 1s);
  // 1 s at 125 us a refusal: the second line tells the 8,000 since the first.
  EXPECT_EQ(lines[1].second, 8000u);
  std::uint64_t told = 0;
  for (const auto& [at, n] : lines) told += n;
  told += tally.take_untold();
  EXPECT_EQ(told, static_cast<std::uint64_t>(kFlood));
  EXPECT_EQ(tally.take_untold(), 0u);
}

TEST(DriverRepeatTally, AQuietSecondLetsTheNextOccurrenceThroughAtOnce) {
  RepeatTally tally;
  EXPECT_EQ(tally.note(kTallyT0), 1u);
  EXPECT_EQ(tally.note(kTallyT0 + 999ms), std::nullopt);
  EXPECT_EQ(tally.note(kTallyT0 + 1s), 2u);
  EXPECT_EQ(tally.note(kTallyT0 + 5s), 1u);
  // A clock that steps back tells nothing early.
  EXPECT_EQ(tally.note(kTallyT0 + 4s), std::nullopt);
  EXPECT_EQ(tally.take_untold(), 1u);
}

}  // namespace
}  // namespace zelko::webrtc::peer_connection

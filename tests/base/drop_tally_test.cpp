// The once-a-second count of drops.
#include "base/drop_tally.hpp"

#include <gtest/gtest.h>

namespace zelko {
namespace {

using namespace std::chrono_literals;

TEST(DropTally, SaysTheFirstDropAtOnceThenTheCountOnceASecond) {
  const DropTally::Instant t0 = DropTally::Instant{} + 100s;
  DropTally tally;
  const struct {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> said;
  } steps[] = {
      {0ms, 1},
      {1ms, std::nullopt},
      {500ms, std::nullopt},
      {999ms, std::nullopt},
      {1000ms, 4},  // the three held back and this one
      {1500ms, std::nullopt},
      {5000ms, 2},
  };
  for (const auto& step : steps) EXPECT_EQ(tally.drop(t0 + step.at), step.said) << step.at.count();
}

}  // namespace
}  // namespace zelko

// The per-friend candidate budget.
#include "voice/model/candidate_budget.hpp"

#include <gtest/gtest.h>

namespace zelko::voice {
namespace {

using namespace std::chrono_literals;

TEST(CandidateBudget, ABurstThenTheSteadyRateAndNeverMoreThanTheBurst) {
  const Instant t0 = Instant{} + 100s;
  CandidateBudget budget;
  // Counts how many of the given tries are granted at one instant. The 1000 tries must exceed the
  // burst, so that each call empties the budget and the next result shows only what was refilled
  // since, up to the burst.
  auto taken = [&](Instant at, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += budget.take(at) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(taken(t0, 1000), static_cast<int>(CandidateBudget::kBurst));
  EXPECT_EQ(taken(t0 + 500ms, 1000), static_cast<int>(CandidateBudget::kPerSecond / 2));
  EXPECT_EQ(taken(t0 + 1h, 1000), static_cast<int>(CandidateBudget::kBurst))
      << "a long quiet refills only the burst";
  // A clock that steps back gives nothing extra.
  EXPECT_EQ(taken(t0, 10), 0);
}

}  // namespace
}  // namespace zelko::voice

/*
 * Checks that several holders share one raise of the process priority and that the last release
 * puts the old value back. The counting is tested against a fake whose raise and set-back are
 * plain closures, so refusals can be staged at will. One last test changes the real nice value and
 * restores it.
 */
#include "platform/process_priority.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::platform {
namespace {

// A process priority that only lives in the test.
struct FakePriority {
  // The closures from ops() capture this, so the fake must outlive the hold built on it; each test
  // declares it first.
  int value = 0;
  bool refuse = false;
  std::vector<int> set_backs;
  PriorityOps ops() {
    return {[this]() -> Result<int> {
              if (refuse) return fail("Permission denied (os error 13)");
              // Like the real raise, it hands back the value it replaced, which the hold needs for
              // its later restore: with value 3, the caller gets 3.
              return std::exchange(value, kAboveNormalNice);
            },
            [this](int v) -> Result<void> {
              set_backs.push_back(v);
              value = v;
              return {};
            }};
  }
};

TEST(CountedPriorityHoldTest, HoldersShareOneRaise) {
  FakePriority p;
  p.value = 3;
  CountedPriorityHold hold(p.ops());
  ASSERT_TRUE(hold.hold());
  ASSERT_TRUE(hold.hold());
  EXPECT_EQ(p.value, kAboveNormalNice);
  ASSERT_TRUE(hold.release());
  EXPECT_EQ(p.value, kAboveNormalNice);  // one holder left
  ASSERT_TRUE(hold.release());
  EXPECT_EQ(p.value, 3);
  // A single set-back proves that the first release did not restore anything early.
  EXPECT_EQ(p.set_backs, std::vector<int>{3});
  EXPECT_TRUE(hold.release());  // a release without a hold changes nothing
  EXPECT_EQ(hold.holders(), 0u);
}

TEST(CountedPriorityHoldTest, ARefusedFirstRaiseIsNotRetriedWhileHeld) {
  FakePriority p;
  p.refuse = true;
  CountedPriorityHold hold(p.ops());
  auto first = hold.hold();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Permission denied (os error 13)");
  p.refuse = false;
  auto second = hold.hold();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "the first holder's raise was refused");
  EXPECT_EQ(hold.holders(), 2u);  // refused attempts count as holders
  EXPECT_TRUE(hold.release());
  EXPECT_TRUE(hold.release());
  EXPECT_TRUE(p.set_backs.empty());  // nothing to restore
  ASSERT_TRUE(hold.hold());          // everyone let go: the next first holder tries again
  EXPECT_EQ(p.value, kAboveNormalNice);
}

TEST(ProcessPriority, RaiseAndRestoreTheRealNiceValue) {
  auto before = process_nice();
  ASSERT_TRUE(before) << before.error().display();
  auto raised = raise_process_priority();
  if (!raised) {
    // Raising may need rights the test run lacks, so a refusal skips the test instead of failing
    // it.
    GTEST_SKIP() << "raising the priority is not permitted here: " << raised.error().display();
  }
  EXPECT_EQ(*raised, *before);
  // 999 lies outside the nice range, so a failed read cannot pass for a match.
  EXPECT_EQ(process_nice().value_or(999), kAboveNormalNice);
  ASSERT_TRUE(set_process_nice(*before));
  EXPECT_EQ(process_nice().value_or(999), *before);
}

}  // namespace
}  // namespace zelko::platform

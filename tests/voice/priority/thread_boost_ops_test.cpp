// The voice threads' raise on this platform: whatever the system grants, the thread is
// raised as its kind says, and replacing its guard puts it back as it was.
#include "voice/priority/thread_boost_ops.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/thread_priority.hpp"

namespace zelko::voice::engine {
namespace {

TEST(PlatformThreadBoostTest, RaisesAsItsKindSaysAndTheReplacedGuardRestores) {
  ::unsetenv("ZELKO_NO_VOICE_BOOST");
  std::string kind;
  int policy_raised = -1, policy_after = -1;
  int nice_before = 0, nice_raised = 0, nice_after = 0;
  std::thread([&] {
    nice_before = platform::thread_niceness().value_or(0);
    kind = std::string(boost_thread_with(platform_thread_boost_ops()).value_or("off"));
    policy_raised = ::sched_getscheduler(0);
    nice_raised = platform::thread_niceness().value_or(0);
    keep_priority_guard(PriorityGuard());
    policy_after = ::sched_getscheduler(0);
    nice_after = platform::thread_niceness().value_or(0);
  }).join();
  if (kind == "realtime") {
    EXPECT_EQ(policy_raised, SCHED_RR);
  } else if (kind == "above normal") {
    EXPECT_EQ(nice_raised, nice_before - 5);
  } else {
    EXPECT_EQ(kind, "none");
  }
  EXPECT_EQ(policy_after, SCHED_OTHER);
  EXPECT_EQ(nice_after, nice_before);
}

}  // namespace
}  // namespace zelko::voice::engine

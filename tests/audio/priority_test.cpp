/*
 * Checks which values count as a set switch, and that a thread's niceness is unchanged once the
 * guard from raising it is gone.
 */
#include "audio/priority.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace zelko::audio::priority {
namespace {

TEST(AudioPriority, OnlyNonEmptyValuesOtherThanZeroSwitchTheRaiseOff) {
  EXPECT_FALSE(switch_set(nullptr));
  EXPECT_FALSE(switch_set(""));
  EXPECT_FALSE(switch_set("0"));
  EXPECT_TRUE(switch_set("1"));
  EXPECT_TRUE(switch_set("yes"));
  // Zero is matched as text, not as a number, so "00" counts as set.
  EXPECT_TRUE(switch_set("00"));
}

TEST(AudioPriority, SwitchedOffKeepsNormalPriorityAndAGuardLeavesWhatItJoined) {
  // Runs on its own thread to keep priority changes off the test runner's.
  std::thread t([] {
    setenv("ZELKO_NO_MMCSS", "1", 1);
    EXPECT_FALSE(raise_audio_thread().holds_task());
    EXPECT_FALSE(raise_device_thread().holds_task());
    unsetenv("ZELKO_NO_MMCSS");
    const auto before = platform::thread_niceness().value();
    {
      MmcssGuard g = raise_audio_thread();
      // Joining may fail on this machine, which the test accepts.
      if (g.holds_task()) {
        EXPECT_EQ(g.task_index(), 20u);
      }
    }
    // Left again (or never joined): a plain niceness query still answers the same.
    EXPECT_EQ(platform::thread_niceness().value(), before);
    MmcssGuard empty;
    EXPECT_FALSE(empty.holds_task());
  });
  t.join();
}

}  // namespace
}  // namespace zelko::audio::priority

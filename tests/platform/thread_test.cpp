/*
 * Checks thread naming and thread scheduling on short-lived threads, so that changed names and
 * priorities end with them and do not reach the test runner's own thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/thread_name.hpp"
#include "platform/thread_priority.hpp"

namespace zelko::platform {
namespace {

TEST(ThreadName, KernelNamesKeepFifteenBytesWithoutSplittingACharacter) {
  struct Case {
    std::string name;
    std::string kept;
  };
  // The limit counts bytes: fourteen letters plus the two-byte ö make 16, and a cut at 15 would
  // leave half a character, so 14 bytes remain.
  for (const Case& c : {Case{"zelko-audio-pipeline", "zelko-audio-pip"}, Case{"zelko-voice", "zelko-voice"},
                        Case{"zelko-mix-recorder", "zelko-mix-recor"},
                        Case{"abcdefghijklmnö", "abcdefghijklmn"}, Case{"", ""}}) {
    EXPECT_EQ(kernel_thread_name(c.name), c.kept) << c.name;
  }
  std::thread t([] {
    set_thread_name("zelko-audio-owner");
    EXPECT_EQ(current_thread_name(), "zelko-audio-own");
  });
  t.join();
}

TEST(ThreadPriority, RealTimeRaiseIsRefusedOrRestoredCleanly) {
  std::thread t([] {
    const int nice_before = thread_niceness().value();
    auto before = enter_realtime(10);
    // Either outcome passes, because real-time scheduling depends on the rights of the run; a
    // refusal must carry a text.
    if (before) {
      EXPECT_TRUE(restore_scheduling(*before));
    } else {
      EXPECT_FALSE(before.error().text().empty());
    }
    // Lowering one's own priority is always allowed.
    EXPECT_TRUE(set_thread_niceness(nice_before + 1));
    EXPECT_EQ(thread_niceness().value(), nice_before + 1);
  });
  t.join();
}

}  // namespace
}  // namespace zelko::platform

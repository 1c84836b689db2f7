// The owner-thread check: bound by the first caller, handed over by release,
// and fatal in checking builds when another thread calls.
#include "base/thread_owner.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelko {
namespace {

bool held_on_other_thread(ThreadOwner& owner) {
  bool held = true;
  std::thread([&] { held = owner.held_by_caller(); }).join();
  return held;
}

TEST(ThreadOwner, FirstCallerOwnsUntilReleased) {
  ThreadOwner owner;
  EXPECT_TRUE(owner.held_by_caller());
  EXPECT_TRUE(owner.held_by_caller());
  EXPECT_FALSE(held_on_other_thread(owner));
  EXPECT_TRUE(owner.held_by_caller()) << "a refused caller must not take the object over";

  // Handed over: the next thread to use it owns it, the first no longer does.
  owner.release();
  std::thread([&] { EXPECT_TRUE(owner.held_by_caller()); }).join();
  EXPECT_FALSE(owner.held_by_caller());
}

TEST(ThreadOwner, CopyBelongsToItsNextUser) {
  ThreadOwner owner;
  ASSERT_TRUE(owner.held_by_caller());
  bool copy_held = false;
  std::thread([&] {
    ThreadOwner copy(owner);
    copy_held = copy.held_by_caller();
  }).join();
  EXPECT_TRUE(copy_held);

  ThreadOwner assigned;
  std::thread([&] { ASSERT_TRUE(assigned.held_by_caller()); }).join();
  assigned = owner;
  EXPECT_TRUE(assigned.held_by_caller());
}

TEST(ThreadOwnerDeathTest, AssertFiresOnlyOffTheOwner) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadOwner owner;
  ZELKO_ASSERT_OWNER(owner);
  ZELKO_ASSERT_OWNER(owner);  // the owner again: quiet
  EXPECT_DEATH(std::thread([&] { ZELKO_ASSERT_OWNER(owner); }).join(),
               "owner used from a thread that does not own it");
#endif
}

}  // namespace
}  // namespace zelko

/*
 * Checks that a path's file name is whatever follows its last slash or backslash, mixed separators
 * included, and is empty after a trailing one.
 */
#include "platform/foreground_app.hpp"

#include <gtest/gtest.h>

namespace zelko::platform {
namespace {

TEST(ForegroundApp, FileNames) {
  EXPECT_EQ(file_name_of("/usr/bin/sleep"), "sleep");
  EXPECT_EQ(file_name_of("C:\\Games\\game.exe"), "game.exe");
  EXPECT_EQ(file_name_of("a/b\\c"), "c");
  EXPECT_EQ(file_name_of("plain"), "plain");
  EXPECT_EQ(file_name_of("/trailing/"), "");
  EXPECT_EQ(own_executable_name(), "zelko_platform_tests");
}

}  // namespace
}  // namespace zelko::platform

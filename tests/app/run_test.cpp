#include "app/run.hpp"

#include <gtest/gtest.h>

TEST(Loopback, OnlyThisMachinesAddressesCount) {
  using zelko::zelko_call::is_loopback_host;
  for (const char* yes : {"localhost", "127.0.0.1", "127.9.8.7", "::1"})
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  for (const char* no : {"10.0.0.1", "example.org", "::2", "128.0.0.1", "localhost.example"})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

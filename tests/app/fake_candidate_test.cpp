/*
 * Checks how a candidate message is turned into a fake host candidate with a given address, and
 * which texts yield no result.
 */
#include "app/fake_candidate.hpp"

#include <gtest/gtest.h>

namespace zc = zelko::zelko_call;

// Component, transport and port (50000) are carried over; foundation, priority and address are
// replaced, and what follows the type is dropped. The members come out sorted by name, so the
// whole text can be compared.
TEST(FakeHostCandidate, RewritesTheLineAndKeepsTheOtherMembers) {
  const std::string given =
      R"({"usernameFragment":"abcd","candidate":"candidate:842163049 1 udp 1677729535 192.168.1.5 50000 typ host generation 0","sdpMid":"0","sdpMLineIndex":0,"url":null})";
  EXPECT_EQ(
      zc::fake_host_candidate(given, "10.99.0.1"),
      R"({"candidate":"candidate:3141592653 1 udp 2130706431 10.99.0.1 50000 typ host","sdpMLineIndex":0,"sdpMid":"0","url":null,"usernameFragment":"abcd"})");
  const auto v6 = zc::fake_host_candidate(given, "fd00:0:0::1");
  ASSERT_TRUE(v6);
  // The address is written in its shortest form, fd00:0:0::1 as fd00::1. The closing quote in the
  // pattern proves that nothing follows "host".
  EXPECT_NE(v6->find("2130706431 fd00::1 50000 typ host\""), std::string::npos) << *v6;
}

TEST(FakeHostCandidate, SplitsAtAnyWhiteSpaceRun) {
  // Tabs, double spaces and a no-break space (U+00A0) all separate fields.
  const auto out = zc::fake_host_candidate(
      "{\"candidate\":\"candidate:1  1\\tudp 2122260223\\u00a0203.0.113.9 61000 typ host\"}", "198.51.100.7");
  EXPECT_EQ(out, R"({"candidate":"candidate:3141592653 1 udp 2130706431 198.51.100.7 61000 typ host"})");
}

TEST(FakeHostCandidate, TextsThatCannotBeRewritten) {
  // The first text stops before the port, the sixth field; the array holds a good line but is not
  // an object.
  const char* cases[] = {
      R"({"candidate":"candidate:1 1 udp 2122260223 203.0.113.9"})",  // five fields
      "not json",
      R"({"candidate":42})",
      R"(["candidate:1 1 udp 2122260223 203.0.113.9 61000 typ host"])",
      R"({"sdpMid":"0"})",
  };
  for (const char* c : cases) EXPECT_FALSE(zc::fake_host_candidate(c, "10.99.0.1")) << c;
}

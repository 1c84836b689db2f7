/*
 * Checks that an error's code is visible only to the domain that set it, and that the display text
 * shows the system error but not that code.
 */
#include "base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace zelko {
namespace {

// Both hold 0: a domain is known by its address, not by its value.
const char kDomainA = 0;
const char kDomainB = 0;

TEST(Error, ACodeIsReadOnlyInItsOwnDomainAndLeavesTheTextAlone) {
  const Error coded("no device matching usb", Error::Code{&kDomainA, 3});
  EXPECT_EQ(coded.code_in(&kDomainA), 3);
  EXPECT_EQ(coded.code_in(&kDomainB), std::nullopt);  // another layer's code 3 is another case
  EXPECT_EQ(coded.display(), "no device matching usb");

  const Error plain("timed out");
  EXPECT_EQ(plain.code_in(&kDomainA), std::nullopt);
  // An error without a code does not match a null domain either.
  EXPECT_EQ(plain.code_in(nullptr), std::nullopt);

  const Error both("cannot write", Error::Code{&kDomainB, 1}, ENOSPC);
  EXPECT_EQ(both.code_in(&kDomainB), 1);
  EXPECT_EQ(both.os_code(), ENOSPC);
  EXPECT_EQ(both.display(), fmt::format("cannot write (os error {})", ENOSPC));
}

TEST(Error, FormatsAsItsDisplayText) {
  EXPECT_EQ(fmt::format("[{}]", Error("gone", 5)), "[gone (os error 5)]");
  EXPECT_EQ(fmt::format("{}", Error("plain")), "plain");
}

}  // namespace
}  // namespace zelko

/*
 * Checks how long names and texts are shortened: short_name counts characters, while cut_text
 * counts bytes and appends the full length. Inputs sit at and just past each limit and mix
 * sequences of one to four bytes, so a cut inside a character would show.
 */
#include "base/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelko {
namespace {

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(ShortName, SixtyFourCharactersStayLongerOnesEndInAnEllipsis) {
  const std::string mic = "\xF0\x9F\x8E\xA4";  // 🎤, four bytes
  struct Case {
    std::string name;
    std::string kept;
  };
  // The ellipsis takes one of the 64 places, so 65 letters keep 63. The broken pair \xE2\x82
  // counts as two characters: with 62 letters and xyz that makes 67, and only \xE2 still fits.
  const Case cases[] = {
      {"", ""},
      {"ann", "ann"},
      {times("a", 64), times("a", 64)},
      {times("a", 65), times("a", 63) + kEllipsis},
      {times("\xC3\xA9", 64), times("\xC3\xA9", 64)},  // 128 bytes, 64 characters
      {times("\xC3\xA9", 65), times("\xC3\xA9", 63) + kEllipsis},
      {times("a", 62) + mic + mic, times("a", 62) + mic + mic},
      {times("a", 62) + mic + mic + "b", times("a", 62) + mic + kEllipsis},
      // A byte that starts no character counts as one; a sequence is never split.
      {times("\xFF", 70), times("\xFF", 63) + kEllipsis},
      {times("a", 62) + "\xE2\x82" + "xyz", times("a", 62) + "\xE2" + kEllipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(short_name(c.name), c.kept) << c.name;
}

TEST(ShortName, HugeNameKeepsItsStart) {
  const std::string huge = "bob-" + times("\xC3\xBC", 2 << 20);  // 4 MiB of ü
  const std::string kept = short_name(huge);
  // Four characters of "bob-", 59 of the rest and the ellipsis make 64.
  EXPECT_EQ(kept, "bob-" + times("\xC3\xBC", 59) + kEllipsis);
}

TEST(CutText, TextsPastTheLimitAreCutOnACharacterAndTellTheirLength) {
  struct Case {
    std::string text;
    std::string printed;
  };
  // The ellipsis and the length come on top of the 256 bytes. A character that would straddle the
  // limit is left out whole: 254 letters and a three-byte sign make 257 bytes, and 254 are kept.
  const Case cases[] = {
      {"", ""},
      {times("x", 256), times("x", 256)},
      {times("x", 257), times("x", 256) + kEllipsis + " (257 bytes)"},
      {times("x", 254) + "\xC3\xA9", times("x", 254) + "\xC3\xA9"},  // 256 bytes
      {times("x", 255) + "\xC3\xA9", times("x", 255) + kEllipsis + " (257 bytes)"},
      {times("x", 254) + "\xE2\x82\xAC", times("x", 254) + kEllipsis + " (257 bytes)"},
      {times("\xFF", 300), times("\xFF", 256) + kEllipsis + " (300 bytes)"},
      {times("m", 1 << 20), times("m", 256) + kEllipsis + " (1048576 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text), c.printed) << c.text.size();
  EXPECT_EQ(cut_text("abcdef", 4), "abcd" + kEllipsis + " (6 bytes)");
}

}  // namespace
}  // namespace zelko

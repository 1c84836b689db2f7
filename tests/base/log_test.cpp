#include "base/log.hpp"

#include <gtest/gtest.h>

namespace zelko::log {
namespace {

TEST(LogFilter, DirectivesDecideByMostSpecificTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::Info, "zelko_call", true},
      {"info", Level::Debug, "zelko_call", false},
      {"warn", Level::Error, "x", true},
      {"WARN", Level::Info, "x", false},
      {"info,zelko_client::net=debug", Level::Debug, "zelko_client::net::ws", true},
      {"info,zelko_client::net=debug", Level::Debug, "zelko_client::network", false},
      {"info,zelko_client::net=debug", Level::Debug, "zelko_call", false},
      {"zelko_call=trace", Level::Trace, "zelko_call", true},
      {"zelko_call=trace", Level::Error, "other", false},
      {"debug,zelko_call=off", Level::Error, "zelko_call", false},
      {"off", Level::Error, "zelko_call", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, RefusedTexts) {
  for (const char* bad : {"", "  ", "lo ud", "a,b c", "zelko_call=loud", "a b=info", "=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << '"' << bad << '"';
  }
}

TEST(LogLine, FieldsInOrderAndControlCharactersEscaped) {
  auto line =
      format_line(Level::Warn, "websocket ended",
                  {field("reason", "closed\nINFO forged line"), field("code", 1000), field("ok", true)});
  EXPECT_EQ(line, "WARN websocket ended reason=\"closed\\nINFO forged line\" code=1000 ok=true");
  EXPECT_EQ(format_line(Level::Info, "bell\a", {}), "INFO bell\\u{7}");
}

// Text from a server or a peer cannot add a field, end a line or reorder it.
TEST(LogLine, OutsideTextCannotForgeFieldsOrHideInTheLine) {
  struct Case {
    const char* title;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "ann", "user=ann"},
      {"empty", "", "user=\"\""},
      {"a forged field", "ann id=99", "user=\"ann id=99\""},
      {"equals sign alone", "a=b", "user=\"a=b\""},
      {"quote and backslash", "a\"b\\c", "user=\"a\\\"b\\\\c\""},
      {"backslash unquoted", "a\\nb", "user=a\\\\nb"},
      {"line feed", "a\nb", "user=a\\nb"},
      {"C0 and DEL", std::string("a\0b\x1b\x7f", 5), "user=a\\u{0}b\\u{1b}\\u{7f}"},
      {"C1 control",
       "a\xC2\x9B"
       "b",
       "user=a\\u{9b}b"},
      {"next line U+0085",
       "a\xC2\x85"
       "b",
       "user=a\\u{85}b"},
      {"line separator U+2028",
       "a\xE2\x80\xA8"
       "b",
       "user=a\\u{2028}b"},
      {"paragraph separator U+2029",
       "a\xE2\x80\xA9"
       "b",
       "user=a\\u{2029}b"},
      {"right-to-left override U+202E",
       "\xE2\x80\xAE"
       "nna",
       "user=\\u{202e}nna"},
      {"isolate U+2066..U+2069", "\xE2\x81\xA6x\xE2\x81\xA9", "user=\\u{2066}x\\u{2069}"},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       "user=a\\u{a0}b"},
      {"not UTF-8", "a\xFF\xC3", "user=a\\x{ff}\\x{c3}"},
      {"letters outside ASCII stay", "caf\xC3\xA9 \xF0\x9F\x8E\xA4", "user=\"caf\xC3\xA9 \xF0\x9F\x8E\xA4\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_line(Level::Info, "signed in", {field("user", c.value), field("id", 1)}),
              "INFO signed in " + c.written + " id=1")
        << c.title;
}

}  // namespace
}  // namespace zelko::log

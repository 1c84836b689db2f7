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
  EXPECT_EQ(line, "WARN websocket ended reason=closed\\nINFO forged line code=1000 ok=true");
  EXPECT_EQ(format_line(Level::Info, "bell\a", {}), "INFO bell\\u{7}");
}

}  // namespace
}  // namespace zelko::log

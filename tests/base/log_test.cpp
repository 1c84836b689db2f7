/*
 * Table-driven checks of which log lines a filter lets through and of the exact text a line takes.
 * Filter texts go through Filter::parse, and the result is asked either about one level and target
 * or about whether its targets are known to the program. Line cases go through format_line, which
 * takes a plain message or a Lines value, and are compared character for character. No test here
 * installs a filter or writes to a log, so the cases do not depend on each other's order.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zelko::log {
namespace {

TEST(LogFilter, DirectivesDecideByMostSpecificTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // A target matches its own name and whatever follows it after `::`, so the net directive covers
  // zelko_client::net::ws but not zelko_client::network. A target that no directive names falls
  // back to the bare level; with only zelko_call=trace there is none, and even an Error from other
  // is off.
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
    // Stops the test on a refused text, because the next line dereferences the result.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, RefusedTexts) {
  // One bad part refuses the whole text: "a,b c" fails for the space in its second part. A loud
  // after the equals sign is refused, though an unknown bare word is accepted as a target.
  for (const char* bad : {"", "  ", "lo ud", "a,b c", "zelko_call=loud", "a b=info", "=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << '"' << bad << '"';
  }
}

// A word that is no level reads as a target; one the program never logs under is a mistake.
TEST(LogFilter, NamesProgramTargetsOnly) {
  struct Case {
    const char* filter;
    bool understood;
  };
  // Each row must parse, so an unknown name is told apart from a malformed text. Names match
  // whole: zelko is only the start of known targets and zelko_callx runs past one, so both fail. A
  // valid info beside bogus does not help.
  const Case cases[] = {
      {"info", true},
      {"zelko_call", true},
      {"info,zelko_client::voice::engine=debug", true},
      {"webrtc::peer_connection::driver=debug", true},
      {"warning", false},
      {"bogus", false},
      {"info,bogus=debug", false},
      {"zelko", false},
      {"zelko_callx=debug", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->names_program_targets(), c.understood) << c.filter;
  }
}

TEST(LogLine, FieldsInOrderAndControlCharactersEscaped) {
  // The reason is quoted because it holds spaces, while the number and the bool stand bare.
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
  // Quotes appear for an empty value, a space, an equals sign or a quote; an escape alone needs
  // none. A backslash is doubled, so a typed backslash and n stays distinct from a real line feed,
  // written with a single backslash. Literals are split before a b because a hex escape would
  // swallow it as a digit, and the value with a zero byte gives its length, or it would end there.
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
  // The id field shows where the value ends: "ann id=99" must stay inside its quotes, with the
  // real id=1 after it.
  for (const auto& c : cases)
    EXPECT_EQ(format_line(Level::Info, "signed in", {field("user", c.value), field("id", 1)}),
              "INFO signed in " + c.written + " id=1")
        << c.title;
}

// The program's own multi-line texts are lines for a person; each further line is
// indented, so only a line that begins with a time stamp starts an entry, and
// nothing from outside (a field, or text passed through escaped()) breaks a line.
TEST(LogLine, OwnLinesAreRealLinesAndOutsideTextStaysOnItsLine) {
  struct Case {
    const char* title;
    std::string message;
    std::optional<Field> field;
    std::string written;
  };
  // The indent of four spaces is added to a line's own, so the two before echo become six. A final
  // line feed is dropped and the fields join the last line with text. A backslash already in the
  // message is not doubled, so the output of escaped() passes through unchanged.
  const Case cases[] = {
      {"one line", "call summary:", std::nullopt, "INFO call summary:"},
      {"lines, fields on the last",
       "call summary:\ncall 3 s, 0 friends\n  echo: idle\n",
       {{"file", "false"}},
       "INFO call summary:\n    call 3 s, 0 friends\n      echo: idle file=false"},
      {"an empty line inside", "a\n\nb", {}, "INFO a\n    \n    b"},
      {"a break only at the end", "a\n", {{"n", "1"}}, "INFO a n=1"},
      {"a field value with line breaks",
       "report:\n  x",
       {{"peer", "ann\n2026-01-01T00:00:00Z ERROR forged"}},
       "INFO report:\n      x peer=\"ann\\n2026-01-01T00:00:00Z ERROR forged\""},
      {"outside text escaped before it went in",
       "call summary:\n  " + escaped("ann\r\nERROR forged\u2028x") + ": received 1",
       {},
       "INFO call summary:\n      ann\\r\\nERROR forged\\u{2028}x: received 1"},
      {"controls other than the line feed", "a\tb\rc\nd\x1b", {}, "INFO a\\tb\\rc\n    d\\u{1b}"},
      {"not UTF-8 on a continuation line", "a\n\xFF", {}, "INFO a\n    \\x{ff}"},
  };
  for (const auto& c : cases) {
    // A braced field list cannot be an arm of a conditional expression, so the whole call is
    // written twice.
    const std::string line = c.field ? format_line(Level::Info, Lines{c.message}, {*c.field})
                                     : format_line(Level::Info, Lines{c.message}, {});
    EXPECT_EQ(line, c.written) << c.title;
    // Every line after the first belongs to this entry.
    std::size_t at = 0;
    // Stepping past the line feed puts `at` on the next line's start and keeps find from meeting
    // the same one again. A line feed at the very end would fail too, as nothing is left to match
    // the indent.
    while ((at = line.find('\n', at)) != std::string::npos) {
      ++at;
      EXPECT_EQ(line.compare(at, kContinuation.size(), kContinuation), 0) << c.title;
    }
  }
  // A plain message keeps today's form: its line feeds are escaped.
  EXPECT_EQ(format_line(Level::Warn, "a\nb", {}), "WARN a\\nb");
  EXPECT_EQ(escaped("x\ny"), "x\\ny");
}

}  // namespace
}  // namespace zelko::log

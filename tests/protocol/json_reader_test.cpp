// The reader's syntax rules, positions, number classes and nesting allowance.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "protocol/buffered_content.hpp"
#include "protocol/describe.hpp"
#include "protocol/server_msg.hpp"
#include "test_support.hpp"

namespace zelko::protocol {
namespace {

// Reads into content that accepts a value of any shape, so an error here comes from the syntax or
// the limits, not from an expected type. The value itself is dropped.
std::string hold_error(std::string_view text) {
  auto held = BufferedContent::from_json(text);
  return held ? "ok" : held.error().text();
}

// Fixes both the wording and the place of each syntax error, since the other readers' messages end
// in the same positions.
TEST(JsonReader, SyntaxErrorsAndTheirPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"[1e", "invalid number at line 1 column 3"},
      {"1e+", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hold_error(c.text), c.error) << c.text;
  // A number too small for a double is accepted, unlike 1e400, and repeated keys are no syntax
  // error.
  for (const char* ok :
       {"1\n", " [] ", R"({"a":[1,{"b":null}],"a":true})", R"("\ud83c\udfa4 \u00e9 é")", "1e-400"}) {
    EXPECT_EQ(hold_error(ok), "ok") << ok;
  }
}

TEST(JsonReader, DecodesEscapesAndClassifiesNumbers) {
  using Kind = BufferedContent::Kind;
  // The integers sit on both sides of the 64-bit limits. 18446744073709551615 is the largest
  // unsigned value and one more becomes a float; likewise one below -9223372036854775808. Negative
  // zero is held as a float because an integer would lose its sign, and a point or exponent makes
  // a float even of a whole number.
  auto held = BufferedContent::from_json(
      R"(["\"\\\/\b\f\n\r\t\u0041\u00e9\ud83c\udfa4", 0, -1, 18446744073709551615, 18446744073709551616,)"
      R"( -9223372036854775808, -9223372036854775809, -0, 1.0, 1e3, 1e-400])");
  ASSERT_TRUE(held) << held.error().text();
  const auto& v = held->items();
  EXPECT_EQ(v[0].as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x8e\xa4");
  const std::vector<Kind> kinds = {Kind::String, Kind::Unsigned, Kind::Signed, Kind::Unsigned,
                                   Kind::Float,  Kind::Signed,   Kind::Float,  Kind::Float,
                                   Kind::Float,  Kind::Float,    Kind::Float};
  // Stops on a wrong count before the loop and the checks below index into the items.
  ASSERT_EQ(v.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(v[i].kind(), kinds[i]) << i;
  EXPECT_EQ(v[3].as_unsigned(), 18446744073709551615u);
  EXPECT_EQ(v[5].as_signed(), INT64_MIN);
  EXPECT_TRUE(std::signbit(v[7].as_float()));
  // 1e-400 underflows to zero instead of failing.
  EXPECT_EQ(v[10].as_float(), 0.0);
}

// Held content is a list of members, not a map: nothing is merged or sorted, so whoever reads it
// later can still see that b came twice.
TEST(JsonReader, KeepsRepeatedKeysInOrderWhenHeld) {
  auto held = BufferedContent::from_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(held);
  const auto& m = held->members();
  ASSERT_EQ(m.size(), 3u);
  // Joined in order, the three keys spell bab; a sorted list would give abb.
  EXPECT_EQ(m[0].key + m[1].key + m[2].key, "bab");
  EXPECT_EQ(m[2].value.as_unsigned(), 3u);
}

TEST(JsonReader, SpellsFloatsInShortestForm) {
  // The shortest digits that read back as the same double are used, so 2^64 ends in ...552e19
  // instead of its full 20 digits. Whole numbers keep a .0 so they still look like floats, and
  // very large or small ones switch to an exponent: 1e15 is still written out, 1e20 is not.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {7.0, "7.0"},
      {-0.0, "-0.0"},
      {1e20, "1e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {-2.5e-300, "-2.5e-300"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::float_text(value), text);
}

// The wording changes with the count: one name stands alone, two are joined by "or", and three
// become a list.
TEST(JsonReader, UnknownVariantListsNames) {
  std::string_view one[] = {"a"};
  std::string_view two[] = {"a", "b"};
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(json::expected_names(one), "`a`");
  EXPECT_EQ(json::expected_names(two), "`a` or `b`");
  EXPECT_EQ(json::expected_names(three), "one of `a`, `b`, `c`");
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingAllowanceOf128) {
  // The 128th open bracket is the one refused, so 127 levels are the deepest that can be held.
  EXPECT_EQ(hold_error(nested_arrays(127)), "ok");
  EXPECT_EQ(hold_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  // With a million brackets the error is still at column 128: reading stops at the limit instead
  // of using up the stack.
  EXPECT_EQ(hold_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkippedValuesNestAtAnyDepthWithoutRecursion) {
  // Values of unknown keys read straight from the text pass at any depth.
  const std::string user_tail = R"(,"id":1,"username":"a"})";
  // 200 is just past the allowance for held content; at a million levels, one call per level would
  // exhaust the stack.
  for (std::size_t depth : {200u, 1'000'000u}) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    // The innermost value is an object with an empty array, so the skipping has to keep track of
    // both kinds of bracket.
    std::string deep = std::string(depth, '[') + "{\"k\":" + "[]" + "}" + std::string(depth, ']');
    EXPECT_EQ(testing::via_text<User>("{\"x\":" + deep + user_tail),
              "ok User { id: UserId(1), username: \"a\" }")
        << depth;
    // Holding the content first stores the unknown value too, so here the nesting limit applies
    // even though nobody asks for x.
    EXPECT_EQ(testing::via_held<User>("{\"x\":" + deep + user_tail), "recursion limit exceeded") << depth;
  }
  // Unclosed, or broken deep inside: a clean syntax error.
  EXPECT_EQ(testing::via_text<User>("{\"x\":" + std::string(1'000'000, '[')), "EOF while parsing a list");
  // The bad key comes after half a million open arrays, which shows that skipped text is still
  // checked for syntax at depth.
  EXPECT_EQ(testing::via_text<User>("{\"x\":" + std::string(500'000, '[') + "{1" + std::string(500'000, ']')),
            "key must be a string");
  // A second brace directly after the first stands where a key belongs, so this fails at once
  // despite its length.
  EXPECT_EQ(testing::via_text<User>("{\"x\":" + std::string(500'000, '{')), "key must be a string");
  // Objects nested through their values, 300,000 deep and properly closed, must be skipped like
  // arrays, with id and username read afterwards.
  std::string objects;
  for (int i = 0; i < 300'000; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 300'000; ++i) objects += "}";
  EXPECT_EQ(testing::via_text<User>("{\"x\":" + objects + user_tail),
            "ok User { id: UserId(1), username: \"a\" }");
}

}  // namespace
}  // namespace zelko::protocol

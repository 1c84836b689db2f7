#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelko {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The first character of non-empty `bytes`. A byte that does not start a
// well-formed sequence gives valid == false, length 1 and the byte's value.
struct Utf8Char {
  std::uint32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8(std::string_view bytes);

// Characters without a visible glyph of their own: controls (C0, DEL, C1),
// format characters (bidirectional overrides among them, which could make a
// line read differently), line and paragraph separators, spaces other than
// U+0020, private use and noncharacters. Texts from outside show them escaped.
bool is_unprintable(std::uint32_t code_point);

}  // namespace zelko

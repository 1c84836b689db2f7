/*
 * Walks a text one decoded character at a time and cuts only between two of them; the ellipsis
 * comes on top of the bytes kept.
 */
#include "base/outside_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace zelko {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

}  // namespace

std::string short_name(std::string_view name) {
  std::size_t chars = 0;
  std::size_t kept = 0;  // bytes of the first kNameChars - 1 characters
  std::string_view rest = name;
  while (!rest.empty()) {
    // Reached only with a further character unread: 64 characters leave the loop and stay whole,
    // 65 give 63 and the ellipsis.
    if (chars == kNameChars) return std::string(name.substr(0, kept)).append(kEllipsis);
    const std::size_t length = decode_utf8(rest).length;
    rest.remove_prefix(length);
    ++chars;
    if (chars < kNameChars) kept += length;
  }
  return std::string(name);
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t kept = 0;
  while (kept < text.size()) {
    const std::size_t length = decode_utf8(text.substr(kept)).length;
    // With limit 4, "abc" and a two-byte character (5 bytes) keeps 3.
    if (kept + length > limit) break;
    kept += length;
  }
  return fmt::format("{}{} ({} bytes)", text.substr(0, kept), kEllipsis, text.size());
}

}  // namespace zelko

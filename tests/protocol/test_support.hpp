#pragma once
// Reading a value both ways and rendering the outcome as one comparable text:
// "ok <debug form>" or the error text.
#include <string>
#include <string_view>

#include "protocol/codec.hpp"
#include "protocol/debug_text.hpp"

namespace zelko::protocol::testing {

// "invalid type: null, expected i64 at line 1 column 4" -> without " at line ...".
inline std::string without_position(std::string text) {
  auto at = text.rfind(" at line ");
  if (at != std::string::npos) text.resize(at);
  return text;
}

template <class T>
std::string outcome(const Result<T>& r, bool keep_position = false) {
  if (r) return "ok " + debug_text(*r);
  return keep_position ? r.error().text() : without_position(r.error().text());
}

template <class T>
std::string via_text(std::string_view text, bool keep_position = false) {
  return outcome(json::read_text<T>(text), keep_position);
}

template <class T>
std::string via_held(std::string_view text) {
  return outcome(json::read_held<T>(text));
}

}  // namespace zelko::protocol::testing

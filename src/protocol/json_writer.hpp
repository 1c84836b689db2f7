#pragma once
// Compact JSON writing into a growable buffer. Strings are assumed to be
// valid UTF-8 (callers check); only the quote, the backslash and characters
// below U+0020 are escaped.
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko::protocol::json {

void write_string(std::string& out, std::string_view text);
void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);
inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }
// `"key":`
inline void write_key(std::string& out, std::string_view key) {
  write_string(out, key);
  out.push_back(':');
}

}  // namespace zelko::protocol::json

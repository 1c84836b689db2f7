/*
 * Words the error messages of JSON reading. A held value is first turned into a Scalar by view_of,
 * so values read from text and values held in memory are described by the same switch and give the
 * same wording. The message builders only put finished pieces together: the caller describes what
 * was found and names what was expected.
 */
#include "protocol/describe.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "protocol/debug_text.hpp"

namespace zelko::protocol::json {
namespace {

// Goes through the debug form so that quotes and line breaks in the input are escaped and the
// message stays on one line.
std::string describe_string(std::string_view text) {
  std::string out = "string ";
  append_debug_string(out, text);
  return out;
}

// "1e+20" -> "1e20", "1e-07" -> "1e-7".
std::string tidy_exponent(std::string_view text) {
  auto e = text.find('e');
  // Plain decimals such as 0.5, as well as inf and nan, have no exponent and pass through
  // unchanged.
  if (e == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, e + 1));
  std::size_t i = e + 1;
  if (text[i] == '+') {
    ++i;
  } else if (text[i] == '-') {
    out.push_back('-');
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string float_text(double value) {
  char buf[64];
  // Whole numbers are written without an exponent and get ".0" added, so that 7.0 can't be
  // mistaken for the integer 7. Below 1e16 that is at most 16 digits and a sign, well within buf.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr) + ".0";
  }
  // Without a format, to_chars picks the shorter spelling, which for large numbers can be plain
  // digits: 12345678901234567890.0 would come out as 20 digits. Asking for scientific gives
  // 1.2345678901234567e19 after tidying.
  auto r = std::fabs(value) >= 1e16
               ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, value);
  return tidy_exponent(std::string_view(buf, r.ptr));
}

std::string describe(const Scalar& value) {
  using Kind = Scalar::Kind;
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_value);
    case Kind::Signed:
      return fmt::format("integer `{}`", value.signed_value);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(value.float_value));
    case Kind::String:
      return describe_string(value.text);
    // Arrays and objects are named by kind alone, so their contents never reach the message.
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "map";
}

// Fills every slot whatever the kind, so a caller must check kind before using one of them, as
// describe does.
Scalar view_of(const BufferedContent& value) {
  Scalar s;
  s.kind = value.kind();
  s.boolean = value.as_bool();
  s.unsigned_value = value.as_unsigned();
  s.signed_value = value.as_signed();
  s.float_value = value.as_float();
  s.text = value.as_string();
  return s;
}

std::string describe(const BufferedContent& value) { return describe(view_of(value)); }

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", found, expecting);
}
// For the right kind of value outside the allowed range: 70000 read as a u16 gives "invalid value:
// integer `70000`, expected u16".
std::string invalid_value(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid value: {}, expected {}", found, expecting);
}
std::string invalid_length(std::size_t length, std::string_view expecting) {
  return fmt::format("invalid length {}, expected {}", length, expecting);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
// With the names text and voice, an unknown x gives "unknown variant `x`, expected `text` or
// `voice`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

}  // namespace zelko::protocol::json

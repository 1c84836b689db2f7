/*
 * Reads a variant that carries no data and gives its position in a list of names. One function
 * takes it straight from the text, the other from a value already held; both accept a plain string
 * or an object with the name as its single key. The index is written only on success.
 */
#include "protocol/codec.hpp"

namespace zelko::protocol::json {
namespace {

// Compares exactly, case included; -1 means no match.
int find_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool read_unit_variant_text(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  int c = r.peek_after_ws();
  if (c == '"') {
    std::string_view name;
    if (!r.read_string(name)) return false;
    int found = find_name(name, names);
    if (found < 0) return r.fail(unknown_variant(name, names));
    index = static_cast<std::size_t>(found);
    return true;
  }
  // A negative peek means the text has ended.
  if (c < 0) return r.fail("EOF while parsing a value");
  if (c != '{') return r.fail_at_char("expected value");
  // From here the object form is read: with names "a" and "b", {"b":null} gives index 1.
  if (!r.enter()) return false;
  c = r.peek_after_ws();
  if (c < 0) return r.fail("EOF while parsing a value");
  if (c == '}') return r.fail_at_char("expected value");
  if (c != '"') return r.fail_at_char("key must be a string");
  std::string_view name;
  if (!r.read_string(name)) return false;
  int found = find_name(name, names);
  // Checked before the value is read, so an unknown name is reported ahead of a wrong value.
  if (found < 0) return r.fail(unknown_variant(name, names));
  if (!r.object_colon()) return false;
  Scalar s;
  if (!r.read_scalar(s)) return false;
  if (s.kind != Scalar::Kind::Null) return r.fail(invalid_type(describe(s), "unit"));
  c = r.peek_after_ws();
  if (c < 0) return r.fail("EOF while parsing an object");
  // A comma lands here too, so a second key is refused.
  if (c != '}') return r.fail_at_char("expected value");
  r.advance();
  r.leave();
  index = static_cast<std::size_t>(found);
  return true;
}

bool read_unit_variant_held(Reader& r, BufferedContent& value, std::span<const std::string_view> names,
                            std::size_t& index) {
  using Kind = BufferedContent::Kind;
  std::string_view name;
  // The kind is tested before the accessors are used, since on a mutable value they would replace
  // content of another kind.
  if (value.kind() == Kind::String) {
    name = value.as_string();
  } else if (value.kind() == Kind::Object) {
    // Repeated keys count separately, so {"a":null,"a":null} has two members and is refused.
    if (value.members().size() != 1) return r.fail(invalid_value("map", "map with a single key"));
    name = value.members()[0].key;
  } else {
    return r.fail(invalid_type(describe(value), "string or map"));
  }
  int found = find_name(name, names);
  if (found < 0) return r.fail(unknown_variant(name, names));
  if (value.kind() == Kind::Object) {
    const auto& unit = value.members()[0].value;
    // An empty object passes as a unit just as null does.
    bool is_unit = unit.kind() == Kind::Null || (unit.kind() == Kind::Object && unit.members().empty());
    if (!is_unit) return r.fail(invalid_type(describe(unit), "unit"));
  }
  index = static_cast<std::size_t>(found);
  return true;
}

}  // namespace zelko::protocol::json

/*
 * Appends to the caller's string and never clears it. write_struct walks the Schema table of the
 * record, asks is_omitted about each member and passes the remaining ones to the write_value
 * overload for their type. Optionals and vectors call write_value again for what they contain.
 */
#pragma once
// Compact JSON of a record through its field table: members in declaration
// order, left out only where the table says so.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/ids.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/schema.hpp"

namespace zelko::protocol::json {

// The overloads for plain types stand above the templates: a call inside a template on bool or
// std::string finds only those declared before it.
inline void write_value(std::string& out, const std::string& v) { write_string(out, v); }
inline void write_value(std::string& out, bool v) { write_bool(out, v); }
inline void write_value(std::string& out, std::uint16_t v) { write_uint(out, v); }
inline void write_value(std::string& out, const AttachmentId& v) { write_string(out, v.value); }
template <class Tag>
void write_value(std::string& out, IntId<Tag> v) {
  write_int(out, v.value());
}
template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_value(out, *v);
  } else {
    write_null(out);
  }
}
template <class T>
void write_value(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_value(out, v[i]);
  }
  out.push_back(']');
}

// A rule that does not fit the member's type has no effect, so IfFalse on a string still writes
// it. An empty optional without IfNone is written as null.
template <class F, class V>
bool is_omitted(const F& f, const V& v) {
  if constexpr (requires { v.empty(); }) {
    if (f.omit == schema::Omit::IfEmpty) return v.empty();
  }
  if constexpr (std::is_same_v<V, bool>) {
    if (f.omit == schema::Omit::IfFalse) return !v;
  }
  if constexpr (requires { v.has_value(); }) {
    if (f.omit == schema::Omit::IfNone) return !v.has_value();
  }
  return false;
}

template <class R>
void write_struct(std::string& out, const R& record) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = record.*(f.member);
              // Leaves only the lambda for this member; the fold goes on with the next one.
              if (is_omitted(f, v)) return;
              if (!first) out.push_back(',');
              // Cleared only once a member is really written, so omitted leading members leave no
              // stray comma. If all are omitted the result is {}.
              first = false;
              write_key(out, f.key);
              write_value(out, v);
            }(),
            ...);
      },
      schema::Schema<R>::fields);
  out.push_back('}');
}

}  // namespace zelko::protocol::json

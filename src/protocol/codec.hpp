/*
 * Turns JSON into typed protocol values by choosing a Codec specialisation from the C++ type at
 * compile time. A record's Codec walks its schema field table, finds a field by key or by position
 * and hands the value to that field's own Codec, so lists, optional values and nested records
 * recurse through the same two entry points. A failure travels up as false while its error stays
 * in the shared Reader, and callers stop at once instead of reading on. read_text and read_held
 * start this for one whole text and turn the reader's error into a Result.
 */
#pragma once
// Typed reading under the protocol's rules, on both ways: `text` reads a value
// straight from the reader's position, `held` consumes a BufferedContent (its
// errors take the reader's current position, which the caller sets). Records
// and contents are read through their field tables (schema.hpp).
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/buffered_content.hpp"
#include "protocol/describe.hpp"
#include "protocol/ids.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/records.hpp"
#include "protocol/schema.hpp"

namespace zelko::protocol::json {

// Only declared, so a field whose type has no specialisation stops the build instead of being read
// in some default way.
template <class T>
struct Codec;

// A name given as a string, or as an object {"name": null} (plus {"name": {}}
// when held and `held_allows_empty_map`). Used by ChannelKind and the tag.
bool read_unit_variant_text(Reader& r, std::span<const std::string_view> names, std::size_t& index);
bool read_unit_variant_held(Reader& r, BufferedContent& value, std::span<const std::string_view> names,
                            std::size_t& index);

// ---- scalars

template <class T>
bool int_from_scalar(Reader& r, const Scalar& s, T& out, std::string_view expecting) {
  switch (s.kind) {
    case Scalar::Kind::Unsigned:
      // The comparison is made in 64 bits before narrowing, so no digits are cut off: for a u16,
      // 65535 fits, while 65536 fails as an invalid value instead of turning into 0.
      if (s.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(s.unsigned_value);
        return true;
      }
      return r.fail(invalid_value(describe(s), expecting));
    case Scalar::Kind::Signed:
      // An unsigned T refuses a Signed scalar by its kind alone, so a negative number can't wrap
      // round to a huge one.
      if constexpr (std::is_signed_v<T>) {
        out = static_cast<T>(s.signed_value);
        return true;
      } else {
        return r.fail(invalid_value(describe(s), expecting));
      }
    // A Float ends up here even when its value is whole: the kind decides, not the number.
    default:
      return r.fail(invalid_type(describe(s), expecting));
  }
}

// Shares both reads between the integer types. Name carries the spelling used in error texts, as a
// std::string_view can't itself be a template argument.
template <class T, class Name>
struct IntCodec {
  static bool text(Reader& r, T& out) {
    Scalar s;
    return r.read_scalar(s) && int_from_scalar(r, s, out, Name::kText);
  }
  static bool held(Reader& r, BufferedContent& v, T& out) {
    return int_from_scalar(r, view_of(v), out, Name::kText);
  }
};

struct I64Name {
  static constexpr std::string_view kText = "i64";
};
struct U64Name {
  static constexpr std::string_view kText = "u64";
};
struct U32Name {
  static constexpr std::string_view kText = "u32";
};
struct U16Name {
  static constexpr std::string_view kText = "u16";
};

template <>
struct Codec<std::int64_t> : IntCodec<std::int64_t, I64Name> {};
template <>
struct Codec<std::uint64_t> : IntCodec<std::uint64_t, U64Name> {};
template <>
struct Codec<std::uint32_t> : IntCodec<std::uint32_t, U32Name> {};
template <>
struct Codec<std::uint16_t> : IntCodec<std::uint16_t, U16Name> {};

// Ids take the whole i64 range, negatives included, and a bad one is reported as an expected i64
// rather than by the id's own type. The temporary keeps out unchanged when the read fails.
template <class Tag>
struct Codec<IntId<Tag>> {
  static bool text(Reader& r, IntId<Tag>& out) {
    std::int64_t v = 0;
    if (!Codec<std::int64_t>::text(r, v)) return false;
    out = IntId<Tag>(v);
    return true;
  }
  static bool held(Reader& r, BufferedContent& c, IntId<Tag>& out) {
    std::int64_t v = 0;
    if (!Codec<std::int64_t>::held(r, c, v)) return false;
    out = IntId<Tag>(v);
    return true;
  }
};

template <>
struct Codec<bool> {
  static bool from(Reader& r, const Scalar& s, bool& out) {
    // No conversion is tried: the number 1 and the quoted word "true" are both type errors.
    if (s.kind != Scalar::Kind::Bool) return r.fail(invalid_type(describe(s), "a boolean"));
    out = s.boolean;
    return true;
  }
  static bool text(Reader& r, bool& out) {
    Scalar s;
    return r.read_scalar(s) && from(r, s, out);
  }
  static bool held(Reader& r, BufferedContent& v, bool& out) { return from(r, view_of(v), out); }
};

template <>
struct Codec<std::string> {
  static bool text(Reader& r, std::string& out) {
    Scalar s;
    if (!r.read_scalar(s)) return false;
    if (s.kind != Scalar::Kind::String) return r.fail(invalid_type(describe(s), "a string"));
    out.assign(s.text);
    return true;
  }
  static bool held(Reader& r, BufferedContent& v, std::string& out) {
    if (v.kind() != BufferedContent::Kind::String) return r.fail(invalid_type(describe(v), "a string"));
    // Moves the text out instead of copying it, so this held value must not be read a second time.
    out = std::move(v.as_string());
    return true;
  }
};

template <>
struct Codec<AttachmentId> {
  static bool text(Reader& r, AttachmentId& out) { return Codec<std::string>::text(r, out.value); }
  static bool held(Reader& r, BufferedContent& v, AttachmentId& out) {
    return Codec<std::string>::held(r, v, out.value);
  }
};

// The order carries meaning: both reads give back an index into this list, and the Codec below
// maps 0 to Text and anything else to Voice. Reordering or adding a name means changing both
// mappings too.
inline constexpr std::string_view kChannelKindNames[] = {"text", "voice"};

template <>
struct Codec<ChannelKind> {
  static bool text(Reader& r, ChannelKind& out) {
    std::size_t index = 0;
    if (!read_unit_variant_text(r, kChannelKindNames, index)) return false;
    out = index == 0 ? ChannelKind::Text : ChannelKind::Voice;
    return true;
  }
  static bool held(Reader& r, BufferedContent& v, ChannelKind& out) {
    std::size_t index = 0;
    if (!read_unit_variant_held(r, v, kChannelKindNames, index)) return false;
    out = index == 0 ? ChannelKind::Text : ChannelKind::Voice;
    return true;
  }
};

// A session description or a candidate text: kept only within the reader's
// limit for its kind; one over it is read whole, left empty and told as an overrun.
struct KeptText {
  static bool text(Reader& r, std::string& out, std::size_t limit) {
    // Anything but a string goes to the plain string Codec, which produces the usual type error;
    // the limit matters to strings alone.
    if (r.peek_after_ws() != '"') return Codec<std::string>::text(r, out);
    std::string_view s;
    std::size_t length = 0;
    if (!r.read_string_within(limit, s, length)) return false;
    // The limit itself is still allowed: with a limit of 100, a length of 100 is kept and 101 is
    // refused.
    if (length > limit) return refuse(r, out, length, limit);
    out.assign(s);
    return true;
  }
  static bool held(Reader& r, BufferedContent& v, std::string& out, std::size_t limit) {
    if (v.kind() == BufferedContent::Kind::String && v.as_string().size() > limit) {
      const std::size_t length = v.as_string().size();
      // The length is taken beforehand because this empties the held string. Swapping with a
      // temporary gives the storage back at once, where clear() would usually keep the capacity.
      std::string().swap(v.as_string());
      return refuse(r, out, length, limit);
    }
    return Codec<std::string>::held(r, v, out);
  }

 private:
  // Returns true so that the rest of the record is still read. The overrun noted on the reader is
  // what tells this empty text from one that arrived empty.
  static bool refuse(Reader& r, std::string& out, std::size_t length, std::size_t limit) {
    r.note_overrun({length, limit});
    out.clear();
    return true;
  }
};

// ---- lists and optional values

template <class T>
struct Codec<std::vector<T>> {
  static bool text(Reader& r, std::vector<T>& out) {
    if (r.peek_after_ws() != '[') {
      Scalar s;
      // The wrong value is read first so that the error can describe what was found; the result is
      // false either way.
      return r.read_scalar(s) && r.fail(invalid_type(describe(s), "a sequence"));
    }
    if (!r.enter()) return false;
    bool more;
    if (!r.array_first(more)) return false;
    while (more) {
      // Elements are built in place at the back of out, which isn't cleared first, so it should
      // come in empty. After a failure the last element may be half read.
      out.emplace_back();
      if (!Codec<T>::text(r, out.back()) || !r.array_next(more)) return false;
    }
    r.leave();
    return true;
  }
  static bool held(Reader& r, BufferedContent& v, std::vector<T>& out) {
    if (v.kind() != BufferedContent::Kind::Array) return r.fail(invalid_type(describe(v), "a sequence"));
    out.reserve(v.items().size());
    for (auto& item : v.items()) {
      out.emplace_back();
      if (!Codec<T>::held(r, item, out.back())) return false;
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool text(Reader& r, std::optional<T>& out) {
    // One character is enough to choose the null path, but read_scalar still has to accept the
    // literal, and its result is returned.
    if (r.peek_after_ws() == 'n') {
      Scalar s;
      out.reset();
      return r.read_scalar(s);
    }
    // The value is created before it is read, so a failed read leaves out engaged with an
    // unfinished value.
    return Codec<T>::text(r, out.emplace());
  }
  static bool held(Reader& r, BufferedContent& v, std::optional<T>& out) {
    if (v.kind() == BufferedContent::Kind::Null) {
      out.reset();
      return true;
    }
    return Codec<T>::held(r, v, out.emplace());
  }
};

// ---- records and struct-variant contents

namespace detail {

template <class R>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(schema::Schema<R>::fields)>>;

// Counts misses in i until || stops at the first matching key. With fields a, b and c, the key b
// misses once, sets index to 1 and ends the fold; an unknown key leaves -1.
template <class R>
int find_field(std::string_view key) {
  int index = -1;
  int i = 0;
  std::apply([&](const auto&... f) { (void)((key == f.key ? (index = i, true) : (++i, false)) || ...); },
             schema::Schema<R>::fields);
  return index;
}

// The reader's limit for a field's text, or none for a field without one.
template <class F>
std::optional<std::size_t> kept_limit(const Reader& r, const F& f) {
  if (f.sdp) return r.limits().sdp;
  if (f.candidate) return r.limits().candidate;
  return std::nullopt;
}

// Turns a run-time index into a compile-time one, needed because each field can have a different
// type. The fold compares index with each I; on a match it runs the lambda and yields true to
// stop, even if the read failed, so the outcome travels in ok. An index past the last field reads
// nothing and gives false.
template <class R, std::size_t... I>
bool read_field_text(Reader& r, R& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (
                           ok =
                               [&] {
                                 const auto& f = std::get<I>(schema::Schema<R>::fields);
                                 using T = typename std::remove_cvref_t<decltype(f)>::Type;
                                 // Only plain std::string members are asked for a limit; other
                                 // types, optional strings included, go straight to their Codec.
                                 // The test below is on the optional and not on the number, so a
                                 // limit of 0 still counts.
                                 if constexpr (std::is_same_v<T, std::string>) {
                                   if (auto limit = kept_limit(r, f))
                                     return KeptText::text(r, out.*(f.member), *limit);
                                 }
                                 return Codec<T>::text(r, out.*(f.member));
                               }(),
                           true)
                     : false) ||
         ...);
  return ok;
}

// Same dispatch as read_field_text, but the value comes from v and may be moved out of it, so one
// held value serves one field.
template <class R, std::size_t... I>
bool read_field_held(Reader& r, R& out, std::size_t index, BufferedContent& v, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (
                           ok =
                               [&] {
                                 const auto& f = std::get<I>(schema::Schema<R>::fields);
                                 using T = typename std::remove_cvref_t<decltype(f)>::Type;
                                 if constexpr (std::is_same_v<T, std::string>) {
                                   if (auto limit = kept_limit(r, f))
                                     return KeptText::held(r, v, out.*(f.member), *limit);
                                 }
                                 return Codec<T>::held(r, v, out.*(f.member));
                               }(),
                           true)
                     : false) ||
         ...);
  return ok;
}

// Steps through the fields and their bits together and stops at the first required field not seen.
// With three required fields and seen = 0b101, the first passes, bit 2 is unset, and the error
// names the second key.
template <class R>
bool check_missing(Reader& r, std::uint32_t seen) {
  bool ok = true;
  std::uint32_t bit = 1;
  std::apply(
      [&](const auto&... f) {
        (void)((f.need == schema::Need::Required && !(seen & bit) ? (ok = r.fail(missing_field(f.key)), true)
                                                                  : (bit <<= 1, false)) ||
               ...);
      },
      schema::Schema<R>::fields);
  return ok;
}

// Visits every field and keeps the need of the one at index; an index past the end falls back to
// Required.
template <class R>
constexpr schema::Need need_of(std::size_t index) {
  schema::Need need = schema::Need::Required;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? (need = f.need) : need), ...); },
             schema::Schema<R>::fields);
  return need;
}

// Decides by the first field left without a value, unless the schema demands the full array.
template <class R>
bool array_may_end_before(std::size_t index) {
  return !schema::Schema<R>::array_needs_all && need_of<R>(index) != schema::Need::Required;
}

template <class R>
bool read_object_text(Reader& r, R& out) {
  if (!r.enter()) return false;
  // One bit per field in table order, which limits a record to 32 fields.
  std::uint32_t seen = 0;
  bool more;
  if (!r.object_first(more)) return false;
  while (more) {
    std::string_view key;
    if (!r.read_string(key)) return false;
    int index = find_field<R>(key);
    // A known key that comes twice fails here, before its second value could overwrite the first.
    // Unknown keys aren't tracked, so they may repeat.
    if (index >= 0 && (seen & (1u << index))) return r.fail(duplicate_field(key));
    if (!r.object_colon()) return false;
    if (index < 0) {
      if (!r.skip_value()) return false;
    } else {
      // Marked by the key's presence, whatever the value: an optional field sent as null counts as
      // seen.
      seen |= 1u << index;
      if (!read_field_text(r, out, static_cast<std::size_t>(index),
                           std::make_index_sequence<field_count<R>>{}))
        return false;
    }
    if (!r.object_next(more)) return false;
  }
  r.leave();
  return check_missing<R>(r, seen);
}

template <class R>
bool read_array_text(Reader& r, R& out) {
  constexpr std::size_t n = field_count<R>;
  if (!r.enter()) return false;
  bool more;
  if (!r.array_first(more)) return false;
  // i is both the field's place in the table and the element's place in the array. With three
  // fields, [1, 2] runs out at i = 2 and passes only if the third may be left off; otherwise the
  // error gives length 2.
  for (std::size_t i = 0; i < n; ++i) {
    if (!more) {
      if (!array_may_end_before<R>(i)) return r.fail(invalid_length(i, schema::Schema<R>::array_text));
      r.leave();
      return true;
    }
    if (!read_field_text(r, out, i, std::make_index_sequence<n>{})) return false;
    // The last field is followed by array_close instead of array_next, so the array has to end
    // there.
    if (i + 1 < n && !r.array_next(more)) return false;
  }
  if (!r.array_close()) return false;
  r.leave();
  return true;
}

// The members are already parsed, so there is no nesting or punctuation to follow, and an unknown
// member is simply passed over. The duplicate and missing rules match read_object_text.
template <class R>
bool read_object_held(Reader& r, BufferedContent& v, R& out) {
  std::uint32_t seen = 0;
  for (auto& member : v.members()) {
    int index = find_field<R>(member.key);
    if (index < 0) continue;
    if (seen & (1u << index)) return r.fail(duplicate_field(member.key));
    seen |= 1u << index;
    if (!read_field_held(r, out, static_cast<std::size_t>(index), member.value,
                         std::make_index_sequence<field_count<R>>{}))
      return false;
  }
  return check_missing<R>(r, seen);
}

template <class R>
bool read_array_held(Reader& r, BufferedContent& v, R& out) {
  constexpr std::size_t n = field_count<R>;
  auto& items = v.items();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= items.size()) {
      if (!array_may_end_before<R>(i))
        return r.fail(invalid_length(items.size(), schema::Schema<R>::array_text));
      return true;
    }
    if (!read_field_held(r, out, i, items[i], std::make_index_sequence<n>{})) return false;
  }
  // Extra items are noticed after all n fields have been read, so a bad field is reported before a
  // bad length. With n = 2 and three items the text is "invalid length 3, expected 2 elements in
  // sequence".
  if (items.size() > n) {
    return r.fail(invalid_length(items.size(), n == 1 ? std::string("1 element in sequence")
                                                      : std::to_string(n) + " elements in sequence"));
  }
  return true;
}

}  // namespace detail

template <class R>
requires schema::HasSchema<R>
struct Codec<R> {
  // A schema with an empty array_text has no array form: an array then fails as a wrong type, not
  // as a wrong length.
  static constexpr bool kArrayForm = !schema::Schema<R>::array_text.empty();

  static bool text(Reader& r, R& out) {
    int c = r.peek_after_ws();
    if (c == '{') return detail::read_object_text(r, out);
    if (kArrayForm && c == '[') return detail::read_array_text(r, out);
    Scalar s;
    return r.read_scalar(s) && r.fail(invalid_type(describe(s), schema::Schema<R>::expecting));
  }
  static bool held(Reader& r, BufferedContent& v, R& out) {
    if (v.kind() == BufferedContent::Kind::Object) return detail::read_object_held(r, v, out);
    if (kArrayForm && v.kind() == BufferedContent::Kind::Array) return detail::read_array_held(r, v, out);
    return r.fail(invalid_type(describe(v), schema::Schema<R>::expecting));
  }
};

// One whole text read straight as T, only whitespace after it.
template <class T>
Result<T> read_text(std::string_view text) {
  Reader r(text);
  T out{};
  // finish() runs only after a good read, so an error inside the value is reported ahead of
  // trailing text.
  if (!Codec<T>::text(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

// One whole text held first, then read as T (errors placed at the end).
template <class T>
Result<T> read_held(std::string_view text) {
  Reader r(text);
  BufferedContent held;
  // The whole text has to be well formed before a field is looked at, so broken syntax near the
  // end wins over a wrong type near the start. In read_text the one met first wins.
  if (!r.hold_value(held) || !r.finish()) return std::unexpected(r.error());
  T out{};
  if (!Codec<T>::held(r, held, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace zelko::protocol::json

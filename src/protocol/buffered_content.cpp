/*
 * Stores one JSON value of any kind in a variant whose index is the kind. The factories choose the
 * alternative, the accessors look it up again, and from_json lets the reader fill a node from
 * text. Reading through a const node leaves it as it is, while a mutable accessor of another kind
 * replaces the content.
 */
#include "protocol/buffered_content.hpp"

#include "protocol/json_reader.hpp"

namespace zelko::protocol {

BufferedContent::BufferedContent() = default;
BufferedContent::~BufferedContent() = default;
BufferedContent::BufferedContent(BufferedContent&&) noexcept = default;
BufferedContent& BufferedContent::operator=(BufferedContent&&) noexcept = default;
BufferedContent::BufferedContent(const BufferedContent&) = default;
BufferedContent& BufferedContent::operator=(const BufferedContent&) = default;

// A default variant holds its first alternative, monostate, whose index 0 is Kind::Null.
BufferedContent BufferedContent::null() { return {}; }

namespace {

// Const access to another kind sees an empty value; mutable access (only
// made after checking the kind) turns the node into that kind.
template <class T, class V>
const T& alternative(const V& value) {
  // One static empty value per type, so the returned reference stays valid after the call.
  static const T empty{};
  auto* held = std::get_if<T>(&value);
  return held ? *held : empty;
}

template <class T, class V>
T& alternative(V& value) {
  if (auto* held = std::get_if<T>(&value)) return *held;
  // The old content is destroyed here, along with references into it: a mutable items() on a
  // string node loses the string and leaves an empty array.
  return value.template emplace<T>();
}

template <class T, class V>
T scalar(const V& value) {
  // The match is by exact type, with no conversion between number classes: as_signed() on a node
  // made by unsigned_int(7) gives 0.
  auto* held = std::get_if<T>(&value);
  return held ? *held : T{};
}

}  // namespace

BufferedContent BufferedContent::boolean(bool v) {
  BufferedContent c;
  c.value_ = v;
  return c;
}
BufferedContent BufferedContent::unsigned_int(std::uint64_t v) {
  BufferedContent c;
  // Naming the alternative fixes the number's class, so 7 stored here has kind Unsigned and the
  // same 7 from signed_int has kind Signed.
  c.value_.emplace<std::uint64_t>(v);
  return c;
}
BufferedContent BufferedContent::signed_int(std::int64_t v) {
  BufferedContent c;
  c.value_.emplace<std::int64_t>(v);
  return c;
}
BufferedContent BufferedContent::floating(double v) {
  BufferedContent c;
  c.value_.emplace<double>(v);
  return c;
}
BufferedContent BufferedContent::string(std::string v) {
  BufferedContent c;
  c.value_.emplace<std::string>(std::move(v));
  return c;
}
BufferedContent BufferedContent::array(std::vector<BufferedContent> items) {
  BufferedContent c;
  c.value_.emplace<std::vector<BufferedContent>>(std::move(items));
  return c;
}
BufferedContent BufferedContent::object(std::vector<Member> members) {
  // Members are kept as a plain list, so order and repeated keys survive; a lookup by key has to
  // walk it.
  BufferedContent c;
  c.value_.emplace<std::vector<Member>>(std::move(members));
  return c;
}

bool BufferedContent::as_bool() const { return scalar<bool>(value_); }
std::uint64_t BufferedContent::as_unsigned() const { return scalar<std::uint64_t>(value_); }
std::int64_t BufferedContent::as_signed() const { return scalar<std::int64_t>(value_); }
double BufferedContent::as_float() const { return scalar<double>(value_); }
const std::string& BufferedContent::as_string() const { return alternative<std::string>(value_); }
std::string& BufferedContent::as_string() { return alternative<std::string>(value_); }
std::vector<BufferedContent>& BufferedContent::items() {
  return alternative<std::vector<BufferedContent>>(value_);
}
const std::vector<BufferedContent>& BufferedContent::items() const {
  return alternative<std::vector<BufferedContent>>(value_);
}
std::vector<BufferedContent::Member>& BufferedContent::members() {
  return alternative<std::vector<Member>>(value_);
}
const std::vector<BufferedContent::Member>& BufferedContent::members() const {
  return alternative<std::vector<Member>>(value_);
}

Result<BufferedContent> BufferedContent::from_json(std::string_view text) {
  json::Reader reader(text);
  BufferedContent out;
  // finish() runs only after a value was read, and rejects text that goes on after it. On either
  // failure the partly filled node is dropped and the reader's error is returned.
  if (!reader.hold_value(out) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

}  // namespace zelko::protocol

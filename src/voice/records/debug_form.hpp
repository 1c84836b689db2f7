#pragma once
// Builders for the derived debug forms of the voice layer's records:
// `Name { field: value, ... }`, `Name(value)`, `Some(...)`, `[a, b]`.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelko::voice::debug {

// A float the way derived debug forms write one: shortest text, always with a point ("1.0", "0.25").
std::string real(float value);
inline std::string boolean(bool value) { return value ? "true" : "false"; }
// A string in its debug form: between double quotes, with escapes.
std::string quoted(std::string_view text);

template <class T, class F>
std::string optional(const std::optional<T>& value, F&& show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

template <class T, class F>
std::string list(const std::vector<T>& values, F&& show) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += show(values[i]);
  }
  return out + "]";
}

inline std::string tuple(std::string_view name, const std::string& value) {
  return std::string(name) + "(" + value + ")";
}

// `Name { a: x, b: y }`; a record without fields is its name alone.
class Record {
 public:
  explicit Record(std::string_view name) : text_(name) {}
  Record& field(std::string_view name, const std::string& value) {
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_.append(name).append(": ").append(value);
    return *this;
  }
  std::string done() { return first_ ? std::move(text_) : std::move(text_) + " }"; }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace zelko::voice::debug

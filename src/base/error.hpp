#pragma once
// Errors are values: a display text, and the OS error code when one caused it.
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace zelko {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::optional<int> os_code = std::nullopt)
      : text_(std::move(text)), os_code_(os_code) {}

  // From errno (or a WSA-style code): "<strerror text> (os error N)".
  static Error from_os(int code);
  static Error from_os(int code, std::string_view context);

  const std::string& text() const { return text_; }
  std::optional<int> os_code() const { return os_code_; }
  // The text, followed by " (os error N)" when an OS code is held.
  std::string display() const;

 private:
  std::string text_;
  std::optional<int> os_code_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace zelko

#pragma once
// Errors are values: a display text, the OS error code when one caused it, and
// optionally a layer's own case for callers that must tell errors apart.
#include <fmt/core.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelko {

class Error {
 public:
  // A layer's case. The domain is the address of a tag the layer owns, so the
  // codes of two layers never compare equal.
  struct Code {
    const void* domain = nullptr;
    int value = 0;
  };

  Error() = default;
  explicit Error(std::string text, std::optional<int> os_code = std::nullopt)
      : text_(std::move(text)), os_code_(os_code) {}
  Error(std::string text, Code code, std::optional<int> os_code = std::nullopt)
      : text_(std::move(text)), os_code_(os_code), code_(code) {}

  // From errno (or a WSA-style code): "<strerror text> (os error N)".
  static Error from_os(int code);
  static Error from_os(int code, std::string_view context);

  const std::string& text() const { return text_; }
  std::optional<int> os_code() const { return os_code_; }
  // The layer's case when the error carries one of that domain.
  std::optional<int> code_in(const void* domain) const {
    if (domain == nullptr || code_.domain != domain) return std::nullopt;
    return code_.value;
  }
  // The text, followed by " (os error N)" when an OS code is held.
  std::string display() const;

 private:
  std::string text_;
  std::optional<int> os_code_;
  Code code_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace zelko

// An error prints as its display text.
template <>
struct fmt::formatter<zelko::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zelko::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

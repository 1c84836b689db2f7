/*
 * Builds errors from OS codes, keeping the code beside the text until display() joins them.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace zelko {

Error Error::from_os(int code) { return Error(std::strerror(code), code); }

Error Error::from_os(int code, std::string_view context) {
  return Error(fmt::format("{}: {}", context, std::strerror(code)), code);
}

std::string Error::display() const {
  if (!os_code_) return text_;
  // Text "open" with code 2 gives "open (os error 2)".
  return fmt::format("{} (os error {})", text_, *os_code_);
}

}  // namespace zelko

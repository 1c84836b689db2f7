/*
 * Stores a TURN error kind in a base error as a domain and code, and reads it back. The address of
 * kDomain is the domain, so its value does not matter.
 */
#include "turn/turn_error.hpp"

namespace zelko::turn {

namespace {
// Tags TURN's codes on base errors.
const char kDomain = 0;

const char* kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoTurnServer:
      return "allocations must not be created with nil turnSocket";
    case ErrorKind::ConnClosed:
      return "conn is closed";
    case ErrorKind::NoPermission:
      return "unable to handle send-indication, no permission added";
  }
  // Reached only by a value outside the enum.
  return "";
}
}  // namespace

std::optional<ErrorKind> error_kind(const Error& e) {
  if (auto code = e.code_in(&kDomain)) return static_cast<ErrorKind>(*code);
  return std::nullopt;
}

Error make_error(ErrorKind kind) {
  return Error(kind_text(kind), Error::Code{&kDomain, static_cast<int>(kind)});
}

}  // namespace zelko::turn

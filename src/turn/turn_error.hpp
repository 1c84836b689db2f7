#pragma once
// The TURN client's errors: base errors with a TURN kind for the cases callers
// act on, each with its fixed text.
#include <optional>

#include "base/error.hpp"

namespace zelko::turn {

enum class ErrorKind : int {
  NoTurnServer = 1,  // "allocations must not be created with nil turnSocket"
  ConnClosed,        // "conn is closed"
  NoPermission,      // "unable to handle send-indication, no permission added"
};

// The kind of a TURN error; none for an error made elsewhere.
std::optional<ErrorKind> error_kind(const Error& e);
// The error of the kind, with its text.
Error make_error(ErrorKind kind);

}  // namespace zelko::turn

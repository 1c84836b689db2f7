#pragma once
// The log target of the stack's messages.
#include <string_view>

namespace zelko::stack {

inline constexpr std::string_view kTarget = "zelko_client::stack";

}  // namespace zelko::stack

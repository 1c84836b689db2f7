#pragma once
// This program's version, as sent to the server and written into debug files.
#include <string_view>

namespace zelko {

inline constexpr std::string_view kVersion = "0.108.0";

}  // namespace zelko

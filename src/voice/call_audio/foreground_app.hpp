#pragma once
// The name of the program in front, for the starved-audio hint.
#include <optional>
#include <string>

#include "platform/foreground_app.hpp"

namespace zelko::stream::capture {

// "Zelko" when we (or another copy of us) are in front, "?" when nothing or
// nothing readable is, else the executable's file name.
std::string foreground_label(const std::optional<platform::ForegroundProcess>& fg,
                             const std::string& own_name);
std::string foreground_app();

}  // namespace zelko::stream::capture

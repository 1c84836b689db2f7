#pragma once
// Agent log lines: the message is formatted only when the line is enabled.
#include <fmt/format.h>

#include "base/log.hpp"

#define ICE_LOG(LEVEL, TARGET, ...) ZELKO_LOG(::zelko::log::Level::LEVEL, TARGET, ::fmt::format(__VA_ARGS__))

namespace zelko::ice {
inline constexpr const char* kAgentTarget = "tarvik::agent";
inline constexpr const char* kProtoTarget = "tarvik::agent::agent_proto";
inline constexpr const char* kSelectorTarget = "tarvik::agent::agent_selector";
}  // namespace zelko::ice

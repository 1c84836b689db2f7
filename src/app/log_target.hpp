#pragma once
// Every log line of the call client carries this target.

namespace zelko::zelko_call {

inline constexpr const char* kTarget = "zelko_call";

}  // namespace zelko::zelko_call

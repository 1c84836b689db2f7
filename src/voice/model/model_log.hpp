#pragma once
#include <string_view>

namespace zelko::voice::model {

// Log target of every line the voice model writes.
inline constexpr std::string_view kTarget = "zelko_client::voice::model";

}  // namespace zelko::voice::model

#pragma once
// The fake-candidate rehearsal: a local candidate rewritten into a host
// candidate on an address nobody answers on.
#include <optional>
#include <string>
#include <string_view>

namespace zelko::zelko_call {

// The candidate's JSON text with its line replaced by a host candidate on
// `address` and the same port; none when the text cannot be rewritten.
std::optional<std::string> fake_host_candidate(std::string_view candidate_json, std::string_view address);

}  // namespace zelko::zelko_call

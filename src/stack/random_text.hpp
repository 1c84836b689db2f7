#pragma once
// Random letters and digits: ICE credentials, CNAMEs and track ids.
#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "wire/crypto.hpp"

namespace zelko::stack {

Result<std::string> random_text(const wire::crypto::Provider& crypto, std::size_t n);

}  // namespace zelko::stack
